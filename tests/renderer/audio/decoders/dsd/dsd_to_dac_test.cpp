// DSF and DSDIFF through the whole engine to the virtual DAC: as DoP the capture carries
// the alternating markers over the DSD bytes in file order; without DoP a 1 kHz DSD sine
// arrives as a 1 kHz PCM sine at an eighth of the DSD rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/fixtures/dsd_fixture.h"
#include "tests/support/engine_on_dac.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kDsd64 = 2822400;

class DsdOnVirtualDac : public testsupport::EngineOnDac {
 protected:
  void start(bool dop) {
    start_on(testsupport::test_dac_endpoint("352800, 176400, 44100", 10),
             {"12", "", std::string("enableDoP=") + (dop ? "1" : "0") + "\n"});
  }
  // Plays one file to its end; returns the raw 32-bit containers the DAC received.
  std::vector<int32_t> play(const std::string& file, bool dop, int32_t* rate, int32_t* duration = nullptr) {
    clear_captures();
    start(dop);
    engine_set_current(("file://" + file).c_str(), "", 0);
    EXPECT_EQ(engine_play(), 0);
    EngineStatus st{};
    bool playing = false;
    wait_status(
        [&](const EngineStatus& s) {
          if (s.state == kStatePlaying && duration) *duration = std::max(*duration, s.duration);
          if (s.state == kStatePlaying && !playing) {
            playing = true;
            *rate = s.rate;
            EXPECT_EQ(s.dop, dop ? 1 : 0);
          }
          return playing && s.state == kStateStopped;
        },
        st, 15000);
    EXPECT_TRUE(playing);
    EXPECT_EQ(st.failed, 0);
    stop();
    return only_capture();
  }
};

std::vector<dsdfixture::Channel> tones(uint64_t bytes) {
  return {dsdfixture::sigma_delta_sine(1000, 0.5, kDsd64, bytes), dsdfixture::sigma_delta_sine(1000, 0.5, kDsd64, bytes, 1.0)};
}

TEST_F(DsdOnVirtualDac, DopCarriesMarkersAndTheDsdBytesInOrder) {
  std::vector<dsdfixture::Channel> ch = tones(kDsd64 / 8);  // 1 s
  for (bool dff : {false, true}) {
    SCOPED_TRACE(dff ? "DSDIFF" : "DSF");
    std::string file = dir.file(dff ? "t.dff" : "t.dsf");
    testsupport::write_text(file, dff ? dsdfixture::dff_file(ch) : dsdfixture::dsf_file(ch));
    int32_t rate = 0, duration = 0;
    std::vector<int32_t> got = play(file, true, &rate, &duration);
    EXPECT_EQ(rate, int32_t(kDsd64 / 16));
    EXPECT_EQ(duration, 1000);  // from the file's own sizes
    // Find the first DSD frame: the capture may begin with silent priming.
    size_t at = 0;
    while (at + 1 < got.size() && (uint32_t(got[at]) >> 24) != 0x05 && (uint32_t(got[at]) >> 24) != 0xFA) at += 2;
    ASSERT_LT(at, got.size());
    size_t frames = ch[0].size() / 2;
    ASSERT_GE(got.size(), at + 2 * frames);
    size_t bad = 0;
    for (size_t i = 0; i < frames; ++i) {
      uint8_t marker = uint32_t(got[at + 2 * i]) >> 24;
      uint8_t previous = i ? uint32_t(got[at + 2 * i - 2]) >> 24 : (marker == 0x05 ? 0xFA : 0x05);
      for (int c = 0; c < 2; ++c) {
        uint32_t v = uint32_t(got[at + 2 * i + c]);
        uint32_t want = uint32_t(ch[c][2 * i]) << 16 | uint32_t(ch[c][2 * i + 1]) << 8;
        if ((v & 0x00FFFFFF) != want || (v >> 24) != marker || marker == previous) ++bad;
      }
    }
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(DsdOnVirtualDac, WithoutDopAOneKilohertzSineStaysOne) {
  std::vector<dsdfixture::Channel> ch = tones(kDsd64 / 8 / 2);  // 0.5 s
  std::string file = dir.file("t.dsf");
  testsupport::write_text(file, dsdfixture::dsf_file(ch));
  int32_t rate = 0;
  std::vector<int32_t> got = play(file, false, &rate);
  EXPECT_EQ(rate, int32_t(kDsd64 / 8));
  size_t at = 0;
  while (at < got.size() && got[at] == 0) at += 2;
  at += 2 * 3528;  // past the filter's start
  const size_t n = 3528 * 10;  // a whole number of periods at 352.8 kHz
  ASSERT_GE(got.size(), at + 2 * n);
  std::complex<double> one = 0, two = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = got[at + 2 * i] / 2147483648.0;
    one += x * std::polar(1.0, -2 * M_PI * 1000.0 * i / (kDsd64 / 8));
    two += x * std::polar(1.0, -2 * M_PI * 2000.0 * i / (kDsd64 / 8));
  }
  EXPECT_NEAR(2 * std::abs(one) / n, 0.5, 0.01);
  EXPECT_LT(2 * std::abs(two) / n, 1e-3);
}

}  // namespace
