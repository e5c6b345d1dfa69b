// The FLAC decoder against `flac -d`, driven through a stand-in for the decoder stage:
// the stage's decoder-facing calls are defined here, feeding bytes from memory in small
// reads and collecting what the decoder writes.
#include "renderer/audio/decoders/flac_decoder.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "tests/renderer/audio/decoders/flac/flac_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

struct FakeStage {
  std::string input;
  size_t pos = 0;
  size_t read_size = 4093;  // odd, so reads never line up with frames
  bool running = true;
  int writes_before_stop = -1;  // stop the stage at this write (-1: never)
  std::vector<int32_t> frames;
  int starts = 0;
  uint32_t rate = 0, bits = 0;
  std::vector<std::string> log;
} g;

}  // namespace

size_t dec_read(void* buffer, size_t n, bool* end) {
  *end = false;
  if (!g.running) return 0;
  size_t k = std::min({n, g.read_size, g.input.size() - g.pos});
  std::memcpy(buffer, g.input.data() + g.pos, k);
  g.pos += k;
  if (k == 0) *end = true;
  return k;
}
bool dec_running() { return g.running; }
void decode_start_track(uint32_t rate, uint32_t bits, int) {
  ++g.starts;
  g.rate = rate;
  g.bits = bits;
}
bool dec_write(const int32_t* frames, size_t count) {
  if (g.writes_before_stop == 0) {
    g.running = false;
    return false;
  }
  if (g.writes_before_stop > 0) --g.writes_before_stop;
  g.frames.insert(g.frames.end(), frames, frames + count * 2);
  return true;
}
// Like the stage: in place when there is room (here the room lies 0, 8, 16 and 24 bytes
// past a 32-byte boundary in turn, as Buffer2's write position may), and every third
// write finds none, so the decoder's copying path runs too.
DecInPlace dec_write_in_place(size_t count, DecFill fill, const void* context) {
  static int calls = 0;
  ++calls;
  if (calls % 3 == 0) return kInPlaceNoRoom;
  if (g.writes_before_stop == 0) {
    g.running = false;
    return kInPlaceStopped;
  }
  if (g.writes_before_stop > 0) --g.writes_before_stop;
  std::vector<int32_t> room(2 * count + 8);
  int32_t* at = room.data();
  while ((reinterpret_cast<uintptr_t>(at) & 31) != 8u * (calls % 4)) ++at;
  fill(at, count, context);
  g.frames.insert(g.frames.end(), at, at + count * 2);
  return kInPlaceWritten;
}
bool engine_log_on(int) { return true; }
const char* log_time() { return "[t]"; }
void engine_log(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g.log.push_back(line);
}

namespace {

const DecoderOps* ops() {
  static const DecoderOps* o = decoder_flac();
  return o;
}

// Opens the decoder on the bytes and steps it to a final result.
int decode(const std::string& bytes, bool ogg = false) {
  g.input = bytes;
  g.pos = 0;
  g.frames.clear();
  g.starts = 0;
  g.running = true;
  g.log.clear();
  DecoderParams params{};
  params.ogg_flac = ogg;
  ops()->open(&params, ops());
  for (int i = 0; i < 1000000; ++i) {
    int r = ops()->step();
    if (r == kDecodeEnded || r == kDecodeFailed) return r;
    if (!g.running) return r;
  }
  return -1;
}

bool logged(const std::string& part) {
  for (const auto& l : g.log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class FlacDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = new testsupport::TempDir; }
  static void TearDownTestSuite() { delete dir; }
  static testsupport::TempDir* dir;
};
testsupport::TempDir* FlacDecoder::dir = nullptr;

struct Format {
  const char* name;
  int rate, bits, channels;
  const char* extra;
};

TEST_F(FlacDecoder, DecodesEveryFormatAsFlacDoes) {
  const Format formats[] = {
      {"s16_44k", 44100, 16, 2, ""},  {"s24_96k", 96000, 24, 2, ""},
      {"s24_192k", 192000, 24, 2, ""}, {"s32_48k", 48000, 32, 2, ""},
      {"mono16", 44100, 16, 1, ""},    {"six24", 48000, 24, 6, ""},
      {"ogg24", 96000, 24, 2, "--ogg"},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    std::string path = flacfixtures::make_flac(dir->path.string(), f.name, f.rate, f.bits, f.channels, 0.7, f.extra);
    std::vector<int32_t> want = flacfixtures::reference_frames(path, f.bits, f.channels);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(decode(flacfixtures::read_file(path), std::string(f.extra) == "--ogg"), kDecodeEnded);
    EXPECT_EQ(g.starts, 1);
    EXPECT_EQ(g.rate, static_cast<uint32_t>(f.rate));
    EXPECT_EQ(g.bits, static_cast<uint32_t>(f.bits));
    ASSERT_EQ(g.frames.size(), want.size());
    EXPECT_TRUE(g.frames == want);
    const FlacSeekInfo& info = flac_seek_info();
    EXPECT_EQ(info.have_streaminfo, 1);
    EXPECT_EQ(info.total_samples, want.size() / 2);
    EXPECT_EQ(info.channels, static_cast<uint32_t>(f.channels));
  }
}

TEST_F(FlacDecoder, HeaderBytesEndAtTheFirstFrame) {
  std::string path = flacfixtures::make_flac(dir->path.string(), "padded", 44100, 16, 2, 0.3,
                                             "--padding=1000 -S 100x");
  std::string bytes = flacfixtures::read_file(path);
  // Walk the metadata blocks to find where the first frame lies.
  size_t off = 4;
  for (;;) {
    auto b = reinterpret_cast<const uint8_t*>(bytes.data() + off);
    size_t len = (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    off += 4 + len;
    if (b[0] & 0x80) break;
  }
  ASSERT_EQ(decode(bytes), kDecodeEnded);
  EXPECT_EQ(flac_seek_info().header_bytes, off);
  EXPECT_GT(flac_seek_info().seek_point_count, 0u);
  EXPECT_TRUE(logged("FLAC: 44100 Hz, 16 bits, 2 channels,"));
}

TEST_F(FlacDecoder, BadStreams) {
  std::string good = flacfixtures::read_file(
      flacfixtures::make_flac(dir->path.string(), "bad_src", 44100, 16, 2, 1.0));
  size_t total = flacfixtures::reference_frames(dir->file("bad_src.flac"), 16, 2).size();
  ASSERT_GT(total, 0u);

  // Not FLAC at all.
  EXPECT_EQ(decode(std::string(20000, '\x5a')), kDecodeFailed);
  EXPECT_TRUE(g.frames.empty());
  // Ends inside its metadata.
  EXPECT_EQ(decode(good.substr(0, 30)), kDecodeFailed);
  EXPECT_EQ(g.starts, 0);
  // Empty stream.
  EXPECT_EQ(decode(""), kDecodeFailed);

  // Truncated in the middle of a frame: what was whole is kept.
  EXPECT_EQ(decode(good.substr(0, good.size() / 2 + 7)), kDecodeEnded);
  EXPECT_GT(g.frames.size(), 0u);
  EXPECT_LT(g.frames.size(), total);

  // A damaged frame is reported and passed over (libFLAC may stand silence in for it);
  // decoding goes on to the end.
  std::vector<int32_t> want = flacfixtures::reference_frames(dir->file("bad_src.flac"), 16, 2);
  std::string damaged = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
  EXPECT_EQ(decode(damaged), kDecodeEnded);
  EXPECT_TRUE(logged("FLAC: FLAC__STREAM_DECODER_ERROR_STATUS_"));
  EXPECT_LE(g.frames.size(), total);
  EXPECT_GT(g.frames.size(), total / 2);
  EXPECT_FALSE(g.frames == want);
  EXPECT_TRUE(std::equal(g.frames.end() - 2048, g.frames.end(), want.end() - 2048));

  // A stream whose header lies about its length plays what it holds.
  std::string lying = good;
  // total samples: the low 32 bits sit at bytes 22..25 of the file (4 + 4 + 14).
  lying[22] = lying[23] = lying[24] = lying[25] = '\x7f';
  EXPECT_EQ(decode(lying), kDecodeEnded);
  EXPECT_EQ(g.frames.size(), total);
}

TEST_F(FlacDecoder, StopsWhenTheStageStops) {
  std::string good = flacfixtures::read_file(
      flacfixtures::make_flac(dir->path.string(), "stop_src", 44100, 16, 2, 1.0));
  g.writes_before_stop = 2;
  int r = decode(good);
  g.writes_before_stop = -1;
  EXPECT_NE(r, kDecodeEnded);
  EXPECT_NE(r, kDecodeFailed);
  EXPECT_FALSE(g.running);
  // The same decoder opens afresh for the next track.
  EXPECT_EQ(decode(good), kDecodeEnded);
  EXPECT_EQ(g.starts, 1);
}

TEST(FlacSeekTable, KeepsEveryCthRealPoint) {
  struct Case {
    uint32_t real, placeholders, kept, step;
  };
  const Case cases[] = {{3000, 5, 1000, 3}, {1024, 2, 1024, 1}, {1025, 0, 513, 2}, {10, 3, 10, 1}, {0, 4, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real);
    std::vector<FlacSeekPoint> points;
    for (uint32_t i = 0; i < c.real; ++i) {
      points.push_back({i * 4096ull, i * 1000ull});
      if (i < c.placeholders) points.push_back({kFlacPlaceholderPoint, 0});
    }
    for (uint32_t i = c.real; i < c.placeholders; ++i) points.push_back({kFlacPlaceholderPoint, 0});
    static FlacSeekInfo info;
    EXPECT_EQ(flac_keep_seek_points(points.data(), static_cast<uint32_t>(points.size()), &info), c.kept);
    EXPECT_EQ(info.seek_point_count, c.kept);
    for (uint32_t k = 0; k < c.kept; ++k) ASSERT_EQ(info.seek_points[k].sample, k * c.step * 4096ull);
  }
}

TEST(FlacSamples, LeftJustifiedByBitDepth) {
  // A 16-bit 0x1234 becomes 0x12340000, a 24-bit 0x123456 0x12345600; 32 bits stay.
  // Checked through a one-frame stream per depth made by flac from raw input.
  testsupport::TempDir d;
  struct Case {
    int bits;
    uint32_t sample, want;
  };
  const Case cases[] = {{16, 0x1234, 0x12340000u}, {24, 0x123456, 0x12345600u}, {32, 0x12345678, 0x12345678u}, {16, 0xFFFE, 0xFFFE0000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    std::string raw;
    for (int i = 0; i < 64; ++i)
      for (int ch = 0; ch < 2; ++ch)
        for (int b = 0; b < c.bits / 8; ++b) raw.push_back(static_cast<char>(c.sample >> (8 * b)));
    flacfixtures::write_file(d.file("one.raw"), raw);
    ASSERT_TRUE(flacfixtures::run("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=" +
                                  std::to_string(c.bits) + " --sample-rate=44100 -o " + d.file("one.flac") + " " +
                                  d.file("one.raw")));
    ASSERT_EQ(decode(flacfixtures::read_file(d.file("one.flac"))), kDecodeEnded);
    ASSERT_EQ(g.frames.size(), 128u);
    EXPECT_EQ(static_cast<uint32_t>(g.frames[0]), c.want);
    EXPECT_EQ(static_cast<uint32_t>(g.frames[127]), c.want);
  }
}

}  // namespace
