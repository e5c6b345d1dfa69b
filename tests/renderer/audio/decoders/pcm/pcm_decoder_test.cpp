// WAV, AIFF, AIFC and raw PCM through the decoder stage, compared sample for sample with
// ffmpeg's decode of the same bytes; hand-built headers for the layouts ffmpeg does not
// write and for broken files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/base/engine_log.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace {

// Created in SetUpTestSuite and deleted in TearDownTestSuite, so the tests of the suite share one
// directory and each file in it needs a name of its own.
testsupport::TempDir* g_dir = nullptr;

// True only if the shell reports exit status 0. The redirection is appended to the end of the
// command, so what ffmpeg prints as an error does not show; a failing ASSERT_TRUE around this call
// is the only sign.
bool run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

// Copies the bytes in the host's order, which agrees with ffmpeg's s32le output on a little-endian
// machine. One to three bytes left over at the end are dropped: 10 bytes give 2 samples.
std::vector<int32_t> s32(const std::string& bytes) {
  std::vector<int32_t> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Two channels with noise in the low bits, so every bit of a 24- or 32-bit sample counts.
const char kSource[] =
    "-f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t)+0.01*random(0)|0.4*sin(660*2*PI*t)-0.01*random(1)"
    ":s=%RATE%:d=1.3\"";

// Gives the ffmpeg input, followed by output options where the channel count asks for them, so the
// caller must append codec and path after it. Mono is mixed down from the two generated channels.
// For six, the pan filter repeats them in turn, so the first two channels of the file still differ
// from each other. Any other count stays stereo.
std::string source(uint32_t rate, int channels) {
  std::string s = kSource;
  s.replace(s.find("%RATE%"), 6, std::to_string(rate));
  if (channels == 1) s += " -ac 1";
  if (channels == 6) s += " -filter_complex \"[0:a]pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1\"";
  return s;
}

// The lowest n bytes of v, least significant first: le(0x0102, 2) is 02 01. Higher bits are cut
// off, and n may be at most 8.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}
// The same with the most significant byte first, as AIFF needs it: be(18, 4) is 00 00 00 12.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

// A whole chunk of 24 bytes, 8 of header and 16 of body. The alignment is passed in and not worked
// out from channels and bits, which lets the broken-header cases give values that contradict each
// other.
std::string wav_fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
  return "fmt " + le(16, 4) + le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) +
         le(align, 2) + le(bits, 2);
}

// The RIFF size counts the four letters "WAVE" and the chunks, but not the 8 bytes before them,
// hence the + 4.
std::string riff(const std::string& chunks) { return "RIFF" + le(chunks.size() + 4, 4) + "WAVE" + chunks; }

// COMM with an 80-bit rate given as exponent and mantissa.
std::string aiff_comm(uint16_t channels, uint16_t bits, uint16_t exponent, uint64_t mantissa) {
  // The body is 2 + 4 + 2 + 2 + 8 = 18 bytes. The four-byte zero is the frame count.
  return "COMM" + be(18, 4) + be(channels, 2) + be(0, 4) + be(bits, 2) + be(exponent, 2) + be(mantissa, 8);
}

// Sets up the decoder stage once for the whole suite; each test then hands complete streams to
// play() and looks at the collected run and at pcm_seek_info().
class PcmDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new testsupport::TempDir;
    engine_log_configure(1);
    testsupport::stage_setup();
  }
  static void TearDownTestSuite() {
    // The stage is shut down before its directory goes away.
    dec_shutdown();
    delete g_dir;
  }
  // Without parameters the decoder gets an all-zero set, so the format has to come from the
  // container's header. Only the raw stream test passes its own.
  static testsupport::StageRun play(const std::string& bytes, const DecoderParams* p = nullptr) {
    DecoderParams none{};
    return testsupport::stage_play('p', p ? p : &none, bytes);
  }
};

// One file that ffmpeg writes, with what the decoder should report for it.
struct FileCase {
  const char* name;
  uint32_t rate;
  int channels;
  const char* options;   // ffmpeg output options
  uint32_t bits;         // announced
  int tolerance;         // float sources are rounded by ffmpeg, truncated by us
};

// Each file is written by ffmpeg, decoded by ffmpeg to 32-bit samples as the reference, then
// played from the same bytes through the stage. Both sides are therefore compared at full 32-bit
// scale whatever the width of the source.
TEST_F(PcmDecoder, ContainersMatchFfmpegSampleForSample) {
  const FileCase cases[] = {
      {"s16.wav", 44100, 2, "-c:a pcm_s16le", 16, 0},
      {"s24.wav", 96000, 2, "-c:a pcm_s24le", 24, 0},
      {"s32.wav", 48000, 2, "-c:a pcm_s32le", 32, 0},
      {"f32.wav", 44100, 2, "-c:a pcm_f32le", 32, 1},
      {"u8mono.wav", 22050, 1, "-c:a pcm_u8", 8, 0},
      {"six.wav", 44100, 6, "-c:a pcm_s16le", 16, 0},
      {"list.wav", 44100, 2, "-c:a pcm_s16le -metadata title=LISTchunk", 16, 0},
      {"rf64.wav", 44100, 2, "-c:a pcm_s24le -rf64 always", 24, 0},
      {"s16.aiff", 44100, 2, "-c:a pcm_s16be", 16, 0},
      {"s24.aiff", 88200, 2, "-c:a pcm_s24be", 24, 0},
      {"s32.aiff", 44100, 2, "-c:a pcm_s32be", 32, 0},
      {"s8mono.aiff", 8000, 1, "-c:a pcm_s8", 8, 0},
      {"sowt.aifc", 44100, 2, "-f aiff -c:a pcm_s16le", 16, 0},
      {"fl32.aifc", 44100, 2, "-f aiff -c:a pcm_f32be", 32, 1},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = g_dir->file(c.name);
    ASSERT_TRUE(run("ffmpeg -nostdin -y -v error " + source(c.rate, c.channels) + " " + c.options + " " + path));
    std::string ref = g_dir->file(std::string(c.name) + ".s32");
    // The reference keeps every channel; the decoder plays the first two (mono on both).
    ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -i " + path + " -f s32le " + ref));
    // Reduces the reference to stereo. With six channels the frames start at 0, 6, 12 and so on,
    // and samples 0 and 1 of each are kept; with one channel the single sample is taken twice. The
    // loop condition leaves out an incomplete last frame.
    std::vector<int32_t> all = s32(testsupport::read_text(ref)), want;
    for (size_t i = 0; i + c.channels <= all.size(); i += c.channels) {
      want.push_back(all[i]);
      want.push_back(all[i + (c.channels > 1 ? 1 : 0)]);
    }
    testsupport::StageRun got = play(testsupport::read_text(path));
    EXPECT_EQ(got.final_state, DEC_ENDED);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(got.bits, c.bits);
    // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
    // length of the reference.
    ASSERT_EQ(got.frames.size(), want.size());
    // Counts the samples outside the tolerance but prints only the first three, so that a wrong
    // byte order does not flood the output. The difference is taken in 64 bits, as two 32-bit
    // samples of opposite sign can lie further apart than an int32_t holds.
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (std::llabs(int64_t(got.frames[i]) - want[i]) > c.tolerance && bad++ < 3)
        ADD_FAILURE() << "sample " << i << ": " << got.frames[i] << " != " << want[i];
    EXPECT_EQ(bad, 0u);
    if (c.channels == 1) {
      for (size_t i = 0; i + 1 < got.frames.size(); i += 2) ASSERT_EQ(got.frames[i], got.frames[i + 1]);
    }
    // Read after the run, when it describes the stream just played. The channel count is that of
    // the file, six for six.wav, although only two are played.
    const PcmSeekInfo& info = pcm_seek_info();
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.rate, int32_t(c.rate));
    EXPECT_EQ(info.channels, c.channels);
  }
}

// Headerless bytes say nothing about themselves, so rate, channels, width and byte order are given
// twice: to ffmpeg as input options for the reference and to the decoder in DecoderParams. They
// have to agree with each other and with how the file was written.
TEST_F(PcmDecoder, RawStreamsTakeTheirFormatFromTheParameters) {
  std::string path = g_dir->file("l24.raw");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -v error " + source(48000, 2) + " -f s24be " + path));
  std::string ref = g_dir->file("l24.s32");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -f s24be -ar 48000 -ac 2 -i " + path + " -f s32le " + ref));
  DecoderParams p{};
  p.bytes_per_sample = 3;
  p.sample_rate = 48000;
  p.channels = 2;
  p.big_endian = 1;
  testsupport::StageRun got = play(testsupport::read_text(path), &p);
  EXPECT_EQ(got.final_state, DEC_ENDED);
  EXPECT_EQ(got.rate, 48000u);
  EXPECT_EQ(got.bits, 24u);
  EXPECT_EQ(got.frames, s32(testsupport::read_text(ref)));
  EXPECT_FALSE(pcm_seek_info().valid);  // no container, nothing to seek by
}

// The container is 4 bytes wide but only 24 bits are announced as valid. The decoder must step by
// 4 bytes while reporting 24 bits. The literal's length is given as 14 because it contains zero
// bytes, at which a plain string conversion would stop.
TEST_F(PcmDecoder, ExtensibleWithTwentyFourValidBitsInThirtyTwo) {
  std::string fmt = "fmt " + le(40, 4) + le(0xFFFE, 2) + le(2, 2) + le(44100, 4) + le(44100 * 8, 4) + le(8, 2) +
                    le(32, 2) + le(22, 2) + le(24, 2) + le(3, 4) + le(1, 2) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  std::string data;
  // The low byte of each sample is zero, so the values come through unchanged whether or not the
  // unused 8 bits are kept.
  const int32_t samples[] = {0x12345600, -0x100, INT32_MIN, 0x7FFFFF00};
  for (int32_t s : samples) data += le(uint32_t(s), 4);
  testsupport::StageRun got = play(riff(fmt + "data" + le(data.size(), 4) + data));
  EXPECT_EQ(got.final_state, DEC_ENDED);
  EXPECT_EQ(got.bits, 24u);
  EXPECT_EQ(got.frames, std::vector<int32_t>(std::begin(samples), std::end(samples)));
  EXPECT_EQ(pcm_seek_info().bytes_per_sample, 4);
  // RIFF header 12, fmt chunk 8 + 40 = 48, data header 8: the first sample is at byte 68.
  EXPECT_EQ(pcm_seek_info().data_offset, 12u + 48u + 8u);
}

// Both 0 and the largest 32-bit value stand for an unknown length. The 8 bytes are two stereo
// frames, so four samples are expected, and the seek info reports the size as 0 in both cases.
TEST_F(PcmDecoder, StreamedWavWithoutADataSizePlaysToTheEnd) {
  for (uint32_t size : {0u, 0xFFFFFFFFu}) {
    std::string data = le(0x0102, 2) + le(0x0304, 2) + le(0x0506, 2) + le(0x0708, 2);
    testsupport::StageRun got = play(riff(wav_fmt(1, 2, 44100, 16, 4) + "data" + le(size, 4) + data));
    EXPECT_EQ(got.final_state, DEC_ENDED) << size;
    EXPECT_EQ(got.frames.size(), 4u) << size;
    EXPECT_EQ(pcm_seek_info().data_size, 0u);
  }
}

TEST_F(PcmDecoder, SampleConversion) {
  // Results are scaled to the full 32-bit range: the three bytes of 0x123456 move up by 8 bits,
  // and 0.5 becomes 0.5 * 2^31 = 1073741824. By the same scale 1.0 would be 2147483648, one more
  // than an int32_t holds, so it ends at INT32_MAX.
  struct Case {
    std::vector<uint8_t> bytes;
    bool big, is_float;
    int32_t want;
  } cases[] = {
      {{0x80}, false, false, 0},                          // 8-bit WAV is unsigned
      {{0x80}, true, false, INT32_MIN},                   // 8-bit AIFF is signed
      {{0x00, 0x00, 0x80, 0x3F}, false, true, INT32_MAX}, // 1.0
      {{0x00, 0x00, 0x80, 0xBF}, false, true, INT32_MIN}, // -1.0
      {{0x3F, 0x00, 0x00, 0x00}, true, true, 1073741824}, // 0.5
      {{0x40, 0x00, 0x00, 0x00}, true, true, INT32_MAX},  // 2.0 clamps
      {{0x7F, 0xC0, 0x00, 0x00}, true, true, 0},          // NaN is silence
      {{0x01, 0x00, 0xC0, 0xFF}, false, true, 0},         // a negative NaN too
      {{0xFF, 0x80, 0x00, 0x00}, true, true, INT32_MIN},  // -infinity clamps
      {{0x56, 0x34, 0x12}, false, false, 0x12345600},
      {{0x12, 0x34, 0x56}, true, false, 0x12345600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pcm_convert(c.bytes.data(), uint32_t(c.bytes.size()), c.big, c.is_float), c.want);

  // The exponent is biased by 16383 and the mantissa has its integer bit on top. For 44100 the
  // exponent is 0x400E - 0x3FFF = 15, so the mantissa is shifted right by 63 - 15 = 48 bits, which
  // leaves 0xAC44 = 44100. Rates that do not fit, or are below 1, give 0.
  struct Rate {
    uint16_t exponent;
    uint64_t mantissa;
    uint32_t want;
  } rates[] = {
      {0x400E, 0xAC44000000000000ull, 44100},
      {0x400F, 0xAC44400000000000ull, 88200},  // 88200.5: the fraction is dropped
      {0x4000 + 40, 0x8000000000000000ull, 0}, // beyond 32 bits
      {0x3FFE, 0x8000000000000000ull, 0},      // 0.5
  };
  for (const Rate& r : rates) {
    std::string ext = be(r.exponent, 2) + be(r.mantissa, 8);
    EXPECT_EQ(aiff_rate_from_extended(reinterpret_cast<const uint8_t*>(ext.data())), r.want) << r.exponent;
  }
}

// Each stream must end in DEC_FAILED without having delivered a single frame. Where a message is
// given it has to appear somewhere in the captured log; other text around it does not matter.
TEST_F(PcmDecoder, BrokenHeadersFailWithTheirMessage) {
  const std::string frames = std::string(64, '\x11');
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // null: fails without a message of its own
  } cases[] = {
      {"data before fmt", riff("data" + le(4, 4) + "abcd" + wav_fmt(1, 2, 44100, 16, 4)), "WAV data before its format"},
      {"ADPCM", riff(wav_fmt(2, 2, 44100, 4, 2048) + "data" + le(4, 4) + "abcd"), "WAV format 2 (2 channels, 44100 Hz) is not plain PCM"},
      {"zero channels", riff(wav_fmt(1, 0, 44100, 16, 4) + "data" + le(4, 4) + "abcd"), "WAV format 1 (0 channels, 44100 Hz) is not plain PCM"},
      {"short fmt", riff("fmt " + le(8, 4) + std::string(8, '\0') + "data" + le(4, 4) + "abcd"), nullptr},
      {"absurd channels", riff(wav_fmt(1, 1000, 44100, 16, 2000) + "data" + le(4000, 4) + std::string(4000, 'x')), "PCM: 1000 channels of 2 bytes are more than can be played"},
      {"bits wider than the samples", riff(wav_fmt(1, 2, 44100, 27152, 4) + "data" + le(64, 4) + frames), "WAV: 27152 bits do not fit 2-byte samples"},
      {"truncated header", riff(wav_fmt(1, 2, 44100, 16, 4)).substr(0, 30), nullptr},
      {"AIFF rate out of range", "FORM" + be(4 + 26 + 16, 4) + "AIFF" + aiff_comm(2, 16, 0x7FFF, ~0ull) + "SSND" + be(8 + 64, 4) + be(0, 8) + frames, nullptr},
      {"AIFF sound before COMM", "FORM" + be(4 + 80, 4) + "AIFF" + "SSND" + be(8 + 64, 4) + be(0, 8) + frames, "AIFF sound data before its format"},
      {"AIFC ima4", "FORM" + be(60, 4) + "AIFC" + "COMM" + be(22, 4) + be(2, 2) + be(0, 4) + be(16, 2) + be(0x400E, 2) + be(0xAC44000000000000ull, 8) + "ima4" + "SSND" + be(8 + 4, 4) + be(0, 8) + "abcd", "AIFC compression 'ima4' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture covers just this one run, so a message from an earlier case cannot satisfy the
    // check.
    testing::internal::CaptureStderr();
    testsupport::StageRun got = play(c.bytes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.final_state, DEC_FAILED);
    EXPECT_TRUE(got.frames.empty());
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
}

// The header promises 1000000 bytes and 401 arrive, so 999599 are reported missing. The first 400
// make 100 frames of 4 bytes, or 200 samples. A short stream counts as ended, not failed, unlike a
// broken header.
TEST_F(PcmDecoder, DataCutShortPlaysWhatCameAndSaysSo) {
  std::string data(400, '\x22');
  testing::internal::CaptureStderr();
  testsupport::StageRun got = play(riff(wav_fmt(1, 2, 44100, 16, 4) + "data" + le(1000000, 4) + data + "x"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.final_state, DEC_ENDED);
  EXPECT_EQ(got.frames.size(), 200u);  // the odd byte at the end is no whole frame
  EXPECT_NE(log.find("PCM: the stream ended 999599 bytes before the end of its data"), std::string::npos) << log;
}

}  // namespace
