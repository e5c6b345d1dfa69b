// The whole engine plays a FLAC through the kernel-streaming back end of the virtual
// hardware, on each kind of pin and each way a looped pin tells its play position; what
// the pin received is compared with `flac -d`. A filter that goes away mid-stream ends
// playback as a lost device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_on_dac.h"
#include "tests/support/stderr_to_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::decode_s32;
using testsupport::first_nonzero;

// The endpoint the filter pairs with has no capture: only the pin's output is kept.
std::string hardware(const std::string& pin_lines, bool present = true) {
  return std::string("[endpoint]\nname = ") + testsupport::kTestDac +
         "\ninstanceId = USB\\VID_0001&PID_0002\\T1\npresent = 1\nrates = 44100, 48000, 96000\nformats = 24/32\n\n"
         "[filter]\nname = Test USB DAC\npath = \\\\?\\usb#vid_0001&pid_0002#t1#{audio}\\global_c_01\npresent = " +
         (present ? "1" : "0") +
         "\ncategory = speaker\nranges = 44100-96000/16-24\nrates = 44100, 48000, 96000\nformats = 24/32\n"
         "nodes = 2\nclock = 10\ncapture = capture\n" + pin_lines;
}

class EngineOnKernelStreaming : public testsupport::EngineOnDac {
 protected:
  void start(const std::string& pin_lines) {
    start_on(hardware(pin_lines), {"11", "idleTimeoutSec=3\n", "", "wdmks"});
  }
  void played_out(const std::vector<int32_t>& ref) {
    const size_t r0 = first_nonzero(ref);
    for (int i = 0; i < 250; ++i) {
      std::vector<fs::path> files = captures();
      if (files.size() == 1) {
        std::vector<int32_t> got = decode_s32(files[0].string(), dir.file("poll.raw"), true);
        const size_t c0 = first_nonzero(got);
        if (c0 < got.size() && c0 >= r0 && got.size() >= c0 - r0 + ref.size() + 2000) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string make_flac(const std::string& name, double seconds) {
    const std::string flac = dir.file(name);
    EXPECT_TRUE(testsupport::run_quiet("sox -q -n -r 44100 -b 16 -c 2 '" + flac + "' synth " +
                                       std::to_string(seconds) + " sine 440 sine 1000 gain -6"));
    return flac;
  }
};

using testsupport::StderrToFile;

TEST_F(EngineOnKernelStreaming, EachPinKindPlaysBitPerfect) {
  struct Case {
    const char* name;
    const char* pin_lines;
    const char* opened;
    const char* position;
  } cases[] = {
      {"WaveRT with a position register", "pins = waveRT, waveCyclic\n", "(WaveRT) at 44100 Hz, 24 valid bits",
       "WaveRT play-position register: 64-bit"},
      {"WaveRT with a packet count", "pins = waveRT\npositionRegister = 0\n", "(WaveRT) at 44100 Hz",
       "WaveRT play-position register not offered by the driver"},
      {"WaveRT with nothing to check against", "pins = waveRT\npositionRegister = 0\npacketCount = 0\naudioPosition = 0\n",
       "(WaveRT) at 44100 Hz", "WaveRT play-position register not offered by the driver"},
      {"WaveRT with an odd buffer", "pins = waveRT\nrtBufferFrames = 4801\n", "(WaveRT) at 44100 Hz, 24 valid bits, 2400 frame period",
       "WaveRT buffer of 38408 bytes split into 2400 + 2401 frames"},
      {"WaveCyclic with driver framing", "pins = waveCyclic\nframingFrames = 480\n", "(WaveCyclic) at 44100 Hz",
       "shrinking WaveCyclic packet size from 2205 to 480 frames to match driver's reported allocator framing"},
  };
  const std::string flac = make_flac("tone.flac", 1.0);
  ASSERT_TRUE(testsupport::run_quiet("flac -s -d -f -o '" + dir.file("ref.wav") + "' '" + flac + "'"));
  const std::vector<int32_t> ref = decode_s32(dir.file("ref.wav"), dir.file("ref.raw"), false);
  ASSERT_FALSE(ref.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_captures();
    {
      StderrToFile log(dir.file("stderr.txt"));
      start(c.pin_lines);
      engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
      ASSERT_EQ(engine_play(), 0);
      EngineStatus st;
      ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStatePlaying; }, st));
      ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStateStopped; }, st));
      EXPECT_EQ(st.failed, 0);
      // The pin goes on playing silence; the track is in the capture once the device has
      // played out what it was given.
      played_out(ref);
      stop();
      EXPECT_TRUE(log.has(std::string("opened Speakers (Test USB DAC) ") + c.opened)) << log.text();
      EXPECT_TRUE(log.has(c.position)) << log.text();
      EXPECT_TRUE(log.has("cleared mute on topology node 1 of \"Speakers (Test USB DAC)\"")) << log.text();
    }
    const std::vector<int32_t> got = only_capture();
    const size_t r0 = first_nonzero(ref), c0 = first_nonzero(got);
    ASSERT_GE(c0, r0);
    const size_t at = c0 - r0;
    ASSERT_GE(got.size(), at + ref.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin() + at));
    EXPECT_TRUE(std::all_of(got.begin() + at + ref.size(), got.end(), [](int32_t s) { return s == 0; }));
  }
}

TEST_F(EngineOnKernelStreaming, AFilterGoneMidStreamIsALostDevice) {
  for (const char* pins : {"pins = waveRT\n", "pins = waveCyclic\n"}) {
    SCOPED_TRACE(pins);
    const std::string flac = make_flac("long.flac", 8);
    StderrToFile log(dir.file("stderr.txt"));
    start(pins);
    engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
    ASSERT_EQ(engine_play(), 0);
    EngineStatus st;
    ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStatePlaying; }, st));
    set_hardware(hardware(pins, false));
    ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStateStopped; }, st));
    EXPECT_EQ(st.failed, 1);
    EXPECT_TRUE(log.has(": output stopped or the next track needs 44100 Hz - closing device")) << log.text();
    // Nothing of it left to open: the next play is refused or fails, without a hang.
    engine_play();
    stop();
  }
}

// A driver that cannot be opened the way the back end needs fails each open, and the open
// is tried again every 2 s, without a hang.
TEST_F(EngineOnKernelStreaming, AFilterThatCannotOpenIsRetriedWithoutAHang) {
  struct Case {
    const char* name;
    std::string hardware;
    const char* line;
  } cases[] = {
      {"every format refused", hardware("pins = waveRT, waveCyclic\n"),
       "format not supported at 44100 Hz on Speakers (Test USB DAC)"},
      {"a cyclic buffer of one frame", hardware("pins = waveRT\nrtBufferFrames = 1\n"),
       "driver returned a WaveRT buffer too small to split into two periods (8 bytes)"},
  };
  // The ranges claim 44100 Hz, but no pin can be created at it.
  const std::string claimed = "rates = 44100, 48000, 96000\nformats = 24/32\nnodes";
  cases[0].hardware.replace(cases[0].hardware.find(claimed), claimed.size(), "rates = 96000\nformats = 24/32\nnodes");
  const std::string flac = make_flac("short.flac", 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrToFile log(dir.file("stderr.txt"));
    start_on(c.hardware, {"12", "", "", "wdmks"});
    engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
    engine_play();
    auto count = [&] {
      const std::string t = log.text();
      size_t n = 0;
      for (size_t at = t.find(c.line); at != std::string::npos; at = t.find(c.line, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 400 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GE(count(), 2u) << log.text();
    EngineStatus st;
    engine_status(st);
    EXPECT_NE(st.state, kStatePlaying);
    stop();
  }
}

}  // namespace
