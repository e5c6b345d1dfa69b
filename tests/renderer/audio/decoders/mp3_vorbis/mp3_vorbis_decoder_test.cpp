// MP3 and Ogg Vorbis files from lame, ffmpeg and oggenc through the decoder stage,
// compared with ffmpeg's float decode; ID3v2 tags, cut and broken streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "renderer/audio/decoders/mp3_decoder.h"
#include "renderer/base/engine_log.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace {

// Test tones are encoded with outside tools, the encoded bytes are played through the decoder
// stage, and the frames, final state and log are checked. SetUpTestSuite builds the tones and the
// base files once in the directory behind g_dir, so it has to run before a test asks for a path.
// The comparison test encodes its own files, decodes them a second time with reference() and rates
// the match with snr_db(). The tag and damage tests alter the base files' bytes in memory only.
testsupport::TempDir* g_dir = nullptr;
// One MPEG-1 Layer III frame. At 22050 Hz a frame holds 576 samples, so as slack this allows two
// frames for the mono file.
constexpr size_t kMp3FrameSamples = 1152;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// ffmpeg's float decode, scaled to our 32-bit samples, as stereo.
std::vector<double> reference(const std::string& path, int channels) {
  std::string out = path + ".f32";
  EXPECT_TRUE(run("ffmpeg -nostdin -y -v error -i " + path + " -f f32le " + out));
  std::string s = testsupport::read_text(out);
  std::vector<float> f(s.size() / 4);
  std::memcpy(f.data(), s.data(), f.size() * 4);
  std::vector<double> v;
  for (size_t i = 0; i + channels <= f.size(); i += channels) {
    // A float sample of 1.0 stands for 2^31, so 0.5 becomes 1073741824. A mono sample is pushed
    // twice, to match the stage's stereo frames.
    v.push_back(f[i] * 2147483648.0);
    v.push_back(f[i + (channels > 1 ? 1 : 0)] * 2147483648.0);
  }
  return v;
}

// Covers only the length the two have in common, so a missing tail does not lower the figure and
// callers check lengths themselves. The floor of 1.0 under the error keeps an exact match from
// dividing by zero. With no samples at all the result is minus infinity, which fails a lower
// bound.
double snr_db(const std::vector<int32_t>& got, const std::vector<double>& want) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    sig += want[i] * want[i];
    err += (got[i] - want[i]) * (got[i] - want[i]);
  }
  return 10 * std::log10(sig / std::max(err, 1.0));
}

// The four size bytes carry 7 bits each, so none has its top bit set: 300 is 2 * 128 + 44 and is
// written 00 00 02 2C. The size counts the body alone, without the 10-byte header or footer.
std::string id3v2(size_t body, bool footer) {
  std::string tag = "ID3";
  tag += char(4);
  tag += char(0);
  tag += char(footer ? 0x10 : 0);
  for (int shift = 21; shift >= 0; shift -= 7) tag += char((body >> shift) & 0x7F);
  tag += std::string(body, '\0');
  // A footer repeats the version, flags and size, bytes 3 to 9 of the header, behind the reversed
  // mark.
  if (footer) tag += "3DI" + tag.substr(3, 7);
  return tag;
}

class Mp3Vorbis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new testsupport::TempDir;
    engine_log_configure(1);
    testsupport::stage_setup();
    // Two tones with a little noise, 44.1 kHz stereo, and a mono one.
    ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t)+0.02*random(0)|"
                    "0.4*sin(660*2*PI*t)+0.02*random(1):s=44100:d=3\" -c:a pcm_s16le " + g_dir->file("st.wav")));
    ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"aevalsrc=0.6*sin(1000*2*PI*t):s=22050:d=2\" -c:a pcm_s16le " +
                    g_dir->file("mono.wav")));
    // Shared by the tests of tags and damage, which ctest may run on their own.
    ASSERT_TRUE(run("lame --quiet -b 192 " + g_dir->file("st.wav") + " " + g_dir->file("base.mp3")));
    ASSERT_TRUE(run("oggenc -Q -o " + g_dir->file("base.ogg") + " " + g_dir->file("st.wav")));
  }
  static void TearDownTestSuite() {
    dec_shutdown();
    delete g_dir;
  }
  static testsupport::StageRun play(char id, const std::string& bytes) {
    DecoderParams p{};
    return testsupport::stage_play(id, &p, bytes);
  }
};

struct EncodedCase {
  const char* name;
  char decoder;
  const char* command;  // %IN% and %OUT% are replaced
  const char* input;
  int channels;
  uint32_t rate;
  size_t length_slack;  // frames the decode may differ from ffmpeg's
};

TEST_F(Mp3Vorbis, EncodedFilesMatchFfmpegsFloatDecode) {
  const EncodedCase cases[] = {
      {"lame_cbr.mp3", 'm', "lame --quiet -b 192 %IN% %OUT%", "st.wav", 2, 44100, kMp3FrameSamples},
      {"lame_vbr.mp3", 'm', "lame --quiet -V 2 %IN% %OUT%", "st.wav", 2, 44100, kMp3FrameSamples},
      {"ffmpeg.mp3", 'm', "ffmpeg -nostdin -y -i %IN% -c:a libmp3lame -b:a 256k %OUT%", "st.wav", 2, 44100, kMp3FrameSamples},
      {"mono.mp3", 'm', "lame --quiet -m m -b 64 %IN% %OUT%", "mono.wav", 1, 22050, kMp3FrameSamples},
      {"oggenc.ogg", 'o', "oggenc -Q -q 5 -o %OUT% %IN%", "st.wav", 2, 44100, 0},
      {"mono.ogg", 'o', "ffmpeg -nostdin -y -i %IN% -c:a libvorbis %OUT%", "mono.wav", 1, 22050, 0},
  };
  for (const EncodedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = g_dir->file(c.name), cmd = c.command;
    cmd.replace(cmd.find("%IN%"), 4, g_dir->file(c.input));
    cmd.replace(cmd.find("%OUT%"), 5, out);
    ASSERT_TRUE(run(cmd));
    std::vector<double> want = reference(out, c.channels);
    testsupport::StageRun got = play(c.decoder, testsupport::read_text(out));
    EXPECT_EQ(got.final_state, DEC_ENDED);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(got.bits, 0u);
    // Both counts go to signed before the subtraction, since a decode shorter than ffmpeg's would
    // wrap around in size_t.
    EXPECT_LE(std::llabs(int64_t(got.frames.size() / 2) - int64_t(want.size() / 2)), int64_t(c.length_slack));
    EXPECT_GE(snr_db(got.frames, want), 90.0);
    if (c.channels == 1) {
      for (size_t i = 0; i + 1 < got.frames.size(); i += 2) ASSERT_EQ(got.frames[i], got.frames[i + 1]);
    }
  }
}

TEST_F(Mp3Vorbis, Id3v2TagsAreSkippedWholeAndLogged) {
  std::string body = testsupport::read_text(g_dir->file("base.mp3"));
  // The decode without a tag is the yardstick: an exact match later shows that the skip neither
  // eats audio nor lets tag bytes become sound.
  std::vector<int32_t> plain = play('m', body).frames;
  ASSERT_FALSE(plain.empty());
  struct Case {
    size_t size;
    bool footer;
  } cases[] = {{4096, false}, {20000, false}, {300, true}};  // 20000: more than the input buffer holds
  for (const Case& c : cases) {
    std::string tag = id3v2(c.size, c.footer);
    testing::internal::CaptureStderr();
    testsupport::StageRun got = play('m', tag + body);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.final_state, DEC_ENDED) << c.size;
    EXPECT_EQ(got.frames, plain) << c.size;
    std::string line = "MP3: skipping a " + std::to_string(tag.size()) + "-byte ID3v2 tag";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // Ten header bytes are enough to know the whole length: 10 + 300 + 10 with the footer.
  EXPECT_EQ(id3v2_tag_size(reinterpret_cast<const uint8_t*>(id3v2(300, true).data()), 10), 320u);
}

TEST_F(Mp3Vorbis, DamagedStreams) {
  std::string mp3 = testsupport::read_text(g_dir->file("base.mp3"));
  std::string ogg = testsupport::read_text(g_dir->file("base.ogg"));
  ASSERT_FALSE(mp3.empty());
  ASSERT_FALSE(ogg.empty());
  // Started in the middle of a frame: plays from the next one, minus what was cut.
  testsupport::StageRun cut = play('m', mp3.substr(10001));
  EXPECT_EQ(cut.final_state, DEC_ENDED);
  // Two seconds of stereo values, 176400. At 192 kbit/s the 10001 bytes cut away are about 0.4 of
  // the 3 seconds.
  EXPECT_GT(cut.frames.size(), 2 * 44100u * 2);

  std::string garbage(100000, '\0');
  uint32_t x = 12345;
  // The fixed seed gives the same bytes on each run; the product wraps modulo 2^32 and the top
  // byte is taken.
  for (char& ch : garbage) ch = char((x = x * 1103515245u + 12345u) >> 24);
  EXPECT_EQ(play('m', garbage).final_state, DEC_FAILED);

  // Same container, other codec: the Ogg pages are intact, so the refusal has to come from what
  // the stream holds.
  ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + g_dir->file("st.wav") + " -c:a libopus " + g_dir->file("opus.ogg")));
  testing::internal::CaptureStderr();
  testsupport::StageRun opus = play('o', testsupport::read_text(g_dir->file("opus.ogg")));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(opus.final_state, DEC_FAILED);
  EXPECT_NE(log.find("Ogg Vorbis: not a Vorbis stream ("), std::string::npos) << log;

  // A page in the middle loses its bytes: the hole is logged and the rest plays.
  std::string broken = ogg;
  // Inverting is sure to change each byte it touches, whatever stood there; Ogg's page checksum
  // then exposes the damage.
  for (size_t i = broken.size() / 2; i < broken.size() / 2 + 200; ++i) broken[i] = char(~broken[i]);
  testing::internal::CaptureStderr();
  testsupport::StageRun holed = play('o', broken);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(holed.final_state, DEC_ENDED);
  EXPECT_NE(log.find("Ogg Vorbis: gap in the data ("), std::string::npos) << log;
  EXPECT_GT(holed.frames.size(), 2 * 44100u * 2);
}

}  // namespace
