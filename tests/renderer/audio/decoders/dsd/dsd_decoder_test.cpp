// The 8:1 DSD filter by its response, and DSF/DSDIFF files from our own sigma-delta
// generator through the decoder stage, as DoP and as PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "renderer/audio/decoders/dsd_decoder.h"
#include "renderer/audio/decoders/dsd_to_pcm.h"
#include "renderer/base/engine_log.h"
#include "tests/fixtures/dsd_fixture.h"
#include "tests/support/stage_harness.h"

namespace {

using dsdfixture::Channel;
// Tests the DSD to PCM filter on its own and then the decoder stage around it. The filter tests
// work out the frequency response from the stored taps and hold the byte-fed converter to those
// same taps. The stage tests build DSF and DSDIFF files in memory, run them through play(), and
// compare the frames, rate, final state and log text it brings back. The stage and the sink
// settings are global, so they are set up once for the suite and the settings are reset before
// each test. Rates derive from this constant, 64 times 44100 Hz.
constexpr uint32_t kDsd64 = 2822400;

// Zero-phase response of the 96-tap filter at f (Hz) for the DSD64 rate.
double response_db(double f) {
  const double* h = dsd2pcm_coefficients();
  double H = 0;
  // Only half of the symmetric filter is stored, h[0] next to the centre. The two equal taps at k
  // + 0.5 bits either side of the centre add up to one cosine term, hence the factor 2.
  for (int k = 0; k < kDsdFilterHalf; ++k) H += 2 * h[k] * std::cos(2 * M_PI * f / kDsd64 * (k + 0.5));
  // The tiny addend keeps the logarithm finite if the response is exactly zero.
  return 20 * std::log10(std::fabs(H) + 1e-300);
}

// Amplitude of frequency f in x (Goertzel over whole periods of the start).
double amplitude(const std::vector<double>& x, double f, double rate) {
  // A real sine of amplitude A correlates to A / 2 with the complex one, which the 2 in the result
  // undoes. This is exact only when x spans whole periods of f; otherwise other tones leak into
  // the sum.
  std::complex<double> acc = 0;
  for (size_t n = 0; n < x.size(); ++n) acc += x[n] * std::polar(1.0, -2 * M_PI * f * n / rate);
  return 2 * std::abs(acc) / x.size();
}

std::vector<double> left_of(const std::vector<int32_t>& frames, size_t skip, size_t count) {
  std::vector<double> v;
  // Left samples sit at the even indexes, and dividing by 2^31 maps full scale to 1.0. If the
  // frames run out, the result is shorter than count.
  for (size_t i = skip; i < skip + count && 2 * i < frames.size(); ++i) v.push_back(frames[2 * i] / 2147483648.0);
  return v;
}

TEST(DsdFilter, FlatToTwentyKilohertzAndRejectsWhatFoldsIntoTheAudioBand) {
  dsd2pcm_init_tables();
  double sum = 0;
  for (int k = 0; k < kDsdFilterHalf; ++k) sum += dsd2pcm_coefficients()[k];
  // Half the taps sum to 0.5, so the whole filter sums to 1 and passes a constant level unchanged.
  EXPECT_NEAR(sum, 0.5, 2e-6);
  for (double f = 0; f <= 20000; f += 250) EXPECT_NEAR(response_db(f), 0.0, 0.01) << f;
  // After 8:1 decimation, 352.8 kHz +- 20 kHz and its multiples land on 0..20 kHz.
  double worst = -1e9;
  // The sweep takes in everything up to half the DSD rate, not only the bands that fold, in 50 Hz
  // steps.
  for (double f = 352800 - 20000; f <= kDsd64 / 2; f += 50) worst = std::max(worst, response_db(f));
  EXPECT_LT(worst, -100.0);
  EXPECT_LT(response_db(176400), -12.0);  // already well down at the output's Nyquist frequency
}

TEST(DsdFilter, ConverterAppliesTheFilterTapByTap) {
  // From all-zero bits (-1.0), flipping one bit raises the output by twice its tap: the
  // 96 outputs after a flip trace the whole symmetric impulse response.
  const double* h = dsd2pcm_coefficients();
  for (bool lsb_first : {false, true}) {
    for (int bit = 0; bit < 8; ++bit) {
      Dsd2PcmState* s = dsd2pcm_new();
      std::vector<uint8_t> in(40, 0);
      // Outputs come once per eight bits, so one flipped bit shows every eighth tap over 12
      // outputs; the eight bit positions together cover all 96. Byte 20 leaves room for the idle
      // fill to pass first and for the full response after it.
      in[20] = uint8_t(lsb_first ? 1 << bit : 0x80 >> bit);  // the bit'th in time
      std::vector<float> out(in.size());
      dsd2pcm_translate(s, in.size(), in.data(), 1, lsb_first, out.data(), 1);
      // Output n sees bytes n-11..n (the first 12 still see the idle fill); tap t counts
      // bits back in time from the newest.
      for (size_t n = 0; n < in.size(); ++n) {
        double want = -1.0;
        // For the first bit in time, output 20 gives t = 7, as seven newer bits share its byte;
        // for the last bit t = 0.
        int t = int(8 * (int(n) - 20) + (7 - bit));
        // Unfolds the stored half: t = 0 and t = 95 both use h[47], and t = 47 and t = 48 both use
        // h[0].
        if (t >= 0 && t < 96) want += 2 * h[t < 48 ? 47 - t : t - 48];
        if (n >= 12) {
          EXPECT_NEAR(out[n], want, 1e-5) << "bit " << bit << " n " << n;
        }
      }
      delete s;
    }
  }
  Dsd2PcmState* s = dsd2pcm_new();
  std::vector<uint8_t> idle(64, kDsdIdleByte), ones(64, 0xFF);
  std::vector<float> out(64);
  dsd2pcm_translate(s, 64, idle.data(), 1, false, out.data(), 1);
  for (float y : out) EXPECT_NEAR(y, 0.0, 0.05);
  dsd2pcm_translate(s, 64, ones.data(), 1, false, out.data(), 1);
  // The converter still holds idle bits when the ones begin, so only the last output is checked,
  // long after 12 bytes have replaced them.
  EXPECT_NEAR(out.back(), 1.0, 1e-5);
  delete s;
}

class DsdDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_log_configure(1);
    testsupport::stage_setup(1 << 20, 16 << 20);
  }
  static void TearDownTestSuite() { dec_shutdown(); }
  // Undoes what an earlier test set. With an empty rate list the device sets no limit on DoP, as
  // the third case of DopOrPcmByTheDevicesHighestRate shows.
  void SetUp() override {
    testsupport::stage_set_rates({});
    sink_set_dop_enabled(false);
  }
  static testsupport::StageRun play(const std::string& bytes, std::string* log = nullptr) {
    DecoderParams p{};
    // The log is read back from stderr, so the capture must surround the whole run and be closed
    // before returning, even when the caller doesn't want the text.
    testing::internal::CaptureStderr();
    testsupport::StageRun r = testsupport::stage_play('d', &p, bytes);
    std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return r;
  }
};

// A 1 kHz sine at half scale on the left, 3 kHz at a quarter on the right, 0.25 s.
std::vector<Channel> tones(uint32_t rate = kDsd64, uint64_t bytes = kDsd64 / 8 / 4) {
  // Different tones and levels on the two sides let a test notice swapped or mixed channels.
  return {dsdfixture::sigma_delta_sine(1000, 0.5, rate, bytes), dsdfixture::sigma_delta_sine(3000, 0.25, rate, bytes)};
}

TEST_F(DsdDecoder, SineComesOutAsThatSineInPcm) {
  std::vector<Channel> ch = tones();
  for (bool dff : {false, true}) {
    SCOPED_TRACE(dff ? "DSDIFF" : "DSF");
    std::string log;
    testsupport::StageRun r = play(dff ? dsdfixture::dff_file(ch) : dsdfixture::dsf_file(ch), &log);
    EXPECT_EQ(r.final_state, DEC_ENDED);
    EXPECT_EQ(r.rate, kDsd64 / 8);
    // Each DSD byte becomes one PCM sample, so 88200 bytes per channel give 88200 stereo frames.
    EXPECT_EQ(r.frames.size(), 2 * ch[0].size());
    EXPECT_NE(log.find("DSD64 converted to PCM"), std::string::npos);
    const double out_rate = kDsd64 / 8;
    // 3528 frames are 10 ms at 352800 Hz. The 35280 measured hold exactly 100 periods of 1 kHz and
    // 300 of 3 kHz, as amplitude() needs.
    std::vector<double> left = left_of(r.frames, 3528, 3528 * 10);  // 0.1 s after the filter has settled
    EXPECT_NEAR(amplitude(left, 1000, out_rate), 0.5, 0.005);
    // 3000 Hz is also the right channel's tone, so this catches leakage between the sides as well
    // as distortion.
    for (double harmonic : {2000.0, 3000.0, 5000.0}) EXPECT_LT(amplitude(left, harmonic, out_rate), 1e-4) << harmonic;
    std::vector<double> right;
    for (size_t i = 3528; i < 3528 * 11; ++i) right.push_back(r.frames[2 * i + 1] / 2147483648.0);
    EXPECT_NEAR(amplitude(right, 3000, out_rate), 0.25, 0.005);
    EXPECT_LT(amplitude(right, 1000, out_rate), 1e-4);
  }
}

TEST_F(DsdDecoder, DopCarriesTheDsdBytesInOrder) {
  std::vector<Channel> ch = tones(kDsd64, 10000);
  sink_set_dop_enabled(true);
  for (bool dff : {false, true}) {
    SCOPED_TRACE(dff ? "DSDIFF" : "DSF");
    testsupport::StageRun r = play(dff ? dsdfixture::dff_file(ch) : dsdfixture::dsf_file(ch));
    EXPECT_EQ(r.final_state, DEC_ENDED);
    EXPECT_EQ(r.rate, kDsd64 / 16);
    ASSERT_EQ(r.frames.size(), ch[0].size());  // two bytes per channel in each frame
    for (size_t i = 0; i < ch[0].size() / 2; ++i)
      for (int c = 0; c < 2; ++c) {
        // The earlier byte goes in bits 16-23 and the later one in bits 8-15. The top byte is zero
        // at this point: no DoP marker is present in the stage's output.
        uint32_t want = uint32_t(ch[c][2 * i]) << 16 | uint32_t(ch[c][2 * i + 1]) << 8;
        ASSERT_EQ(uint32_t(r.frames[2 * i + c]), want) << i;
      }
  }
  // LSB-first bytes 0x01, 0x80 are the bit-reversed 0x80, 0x01.
  std::vector<Channel> pattern(2, Channel{0x80, 0x01, 0x69, 0x69});
  // These bytes differ from their own bit reversal, so leaving the DSF bit order alone would give
  // 0x00018000 instead.
  testsupport::StageRun r = play(dsdfixture::dsf_file(pattern));
  ASSERT_GE(r.frames.size(), 2u);
  EXPECT_EQ(uint32_t(r.frames[0]), 0x00800100u);
  EXPECT_EQ(uint32_t(r.frames[1]), 0x00800100u);
}

TEST_F(DsdDecoder, DopOrPcmByTheDevicesHighestRate) {
  // DSD128 is 5644800 bits per second, which needs 352800 Hz as DoP (16 bits a frame) and becomes
  // 705600 Hz as PCM (8 bits a sample). A highest rate of 192000 therefore rules DoP out, while a
  // list holding exactly 352800 allows it.
  struct Case {
    std::vector<uint32_t> rates;
    bool dop_enabled;
    uint32_t want_rate;
    const char* line;
  } cases[] = {
      {{352800, 192000}, true, 352800, "DSD128 as DoP at 352800 Hz"},
      {{192000, 96000}, true, 705600, "DSD rate too high for the device as DoP - converting to PCM"},
      {{}, true, 352800, "DSD128 as DoP at 352800 Hz"},
      {{352800}, false, 705600, "DSD128 converted to PCM"},
  };
  std::vector<Channel> ch = tones(2 * kDsd64, 8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    {
      // The rates are changed under the buffer lock, and the block ends before play() so the lock
      // isn't held while the stage runs.
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
      for (size_t i = 0; i < c.rates.size(); ++i) g_sink.supported_rates[i] = c.rates[i];
    }
    sink_set_dop_enabled(c.dop_enabled);
    std::string log;
    // The header has to state the doubled rate too, since the decoder takes the rate from there.
    testsupport::StageRun r = play(dsdfixture::dsf_file(ch, {.rate = 2 * kDsd64}), &log);
    EXPECT_EQ(r.rate, c.want_rate);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(DsdDecoder, SixChannelsPlayTheFirstTwo) {
  std::vector<Channel> ch;
  // Channel i is filled with 0x11 * (i + 1), so a sample's bytes tell which channel it came from.
  for (int i = 0; i < 6; ++i) ch.push_back(Channel(5000, uint8_t(0x11 * (i + 1))));
  sink_set_dop_enabled(true);
  for (bool dff : {false, true}) {
    testsupport::StageRun r = play(dff ? dsdfixture::dff_file(ch) : dsdfixture::dsf_file(ch));
    EXPECT_EQ(r.final_state, DEC_ENDED);
    ASSERT_EQ(r.frames.size(), 5000u);
    EXPECT_EQ(uint32_t(r.frames[0]), 0x00111100u);
    EXPECT_EQ(uint32_t(r.frames[1]), 0x00222200u);
    // The seek information keeps the file's own channel count, not the two that are played.
    EXPECT_EQ(dsd_seek_info().channels, 6u);
  }
}

TEST_F(DsdDecoder, RefusedFiles) {
  std::vector<Channel> st = tones(kDsd64, 4096);
  std::vector<Channel> nine(9, Channel(65536, 0x69));
  // Each file departs from a playable one in the named respect, and the log line ties the refusal
  // to that cause. A DSDIFF channel count of zero is reported as if the properties had not come
  // yet.
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"DST compression", dsdfixture::dff_file(st, {.compression = "DST "}), "DSDIFF compression 'DST ' (DST) is not supported"},
      {"DST chunk", dsdfixture::dff_file(st, {.dst_chunk = true}), "DST-compressed DSDIFF is not supported"},
      {"zero channels", dsdfixture::dff_file(st, {.channels_field = 0}), "DSDIFF sound data before its properties"},
      {"DSF format 1", dsdfixture::dsf_file(st, {.format_id = 1}), "DSF format 1 is not DSD raw"},
      {"blocks beyond the buffer", dsdfixture::dsf_file(nine, {.block = 65536}),
       "DSF: 9 channels, 2822400 Hz, 65536-byte blocks - not playable"},
      {"no channels", dsdfixture::dsf_file(st, {.channels_field = 0xFFFFFFFF}), "- not playable"},
      {"DSF rate below DSD", dsdfixture::dsf_file(st, {.rate = 15}), "DSF: 2 channels, 15 Hz, 4096-byte blocks - not playable"},
      {"DSDIFF rate below DSD", dsdfixture::dff_file(st, {.rate = 7}), "DSDIFF: 7 Hz is not a DSD rate"},
      {"not DSD", std::string("RIFF....WAVEfmt ") + std::string(100, '\0'), "not a DSF or DSDIFF file"},
      {"other form", "FRM8" + dsdfixture::be(4, 8) + "AIFF" + std::string(64, '\0'), "not a DSDIFF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    testsupport::StageRun r = play(c.bytes, &log);
    EXPECT_EQ(r.final_state, DEC_FAILED);
    // A refusal must come before the first write, so nothing of the file is heard.
    EXPECT_TRUE(r.frames.empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(DsdDecoder, CutShortPlaysTheWholeFramesThatCame) {
  std::vector<Channel> st = tones(kDsd64, 3 * 4096);
  sink_set_dop_enabled(true);
  // The cut below counts 92 bytes of DSF headers (28 + 52 + 12) and 8192 per group, one 4096-byte
  // block for each channel. The third group has no right block, so none of it is played.
  std::string dsf = dsdfixture::dsf_file(st);
  // Two whole groups and half of the left block of the third.
  testsupport::StageRun r = play(dsf.substr(0, 92 + 2 * 8192 + 2048));
  EXPECT_EQ(r.final_state, DEC_ENDED);
  EXPECT_EQ(r.frames.size(), 2 * 4096u);  // 8192 bytes per channel as DoP pairs
  std::string dff = dsdfixture::dff_file(st);
  r = play(dff.substr(0, dff.size() - 1001));
  EXPECT_EQ(r.final_state, DEC_ENDED);
  // DSDIFF interleaves single bytes, so far less is lost: 24576 - 1001 = 23575 bytes are 11787
  // whole pairs, or 5893 DoP frames and 11786 values.
  EXPECT_EQ(r.frames.size(), 2 * ((3 * 4096 * 2 - 1001) / 2 / 2));
  // The size is the one the header declares, not the shorter amount that arrived.
  EXPECT_EQ(dsd_seek_info().data_size, 3 * 4096u * 2);
}

}  // namespace
