// The whole engine plays FLAC files to the virtual DAC: an independent decoder reads what
// the DAC received, and unplugging the DAC in its hardware file ends playback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/audio/output/ks_discovery.h"
#include "renderer/audio/output/wasapi_output.h"
#include "tests/support/engine_on_dac.h"
#include "tests/support/stderr_to_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::decode_s32;
using testsupport::first_nonzero;

// True only when the shell ends with status 0, so a tool that is not installed counts as a failure
// too. The command goes through the shell, which is why callers put single quotes round the paths.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class EngineOnVirtualDac : public testsupport::EngineOnDac {
 protected:
  // Presence and clock are the two things these tests vary. A test that changes presence mid-run
  // passes the same clock again, so the rest of the endpoint stays as it was.
  std::string hardware(bool present, double clock) {
    return testsupport::test_dac_endpoint("44100, 48000, 96000", clock, present);
  }
  std::string make_flac(const std::string& name, double seconds) {
    const std::string flac = dir.file(name);
    EXPECT_TRUE(run("sox -q -n -r 44100 -b 16 -c 2 '" + flac + "' synth " +
                    std::to_string(seconds) + " sine 440 sine 1000 gain -6 2>/dev/null"));
    return flac;
  }
  void start(double clock) { start_on(hardware(true, clock), {"10", "idleTimeoutSec=3\n", ""}); }
};

// Checks the lossless path from end to end: a 16-bit FLAC must reach the 24-bit device with its
// values unchanged, with silence before and after it and nothing else.
TEST_F(EngineOnVirtualDac, CaptureIsTheReferenceDecode) {
  const std::string flac = make_flac("tone.flac", 1.2);
  ASSERT_TRUE(run("flac -s -d -f -o '" + dir.file("ref.wav") + "' '" + flac + "'"));
  start(10);
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  ASSERT_EQ(engine_play(), 0) << "Play failed";
  EngineStatus st;
  int32_t device_bits = 0;
  ASSERT_TRUE(wait_status(
      [&](const EngineStatus& s) {
        // Kept while the state is playing, because the next wait writes the stopped status over
        // st.
        if (s.state == kStatePlaying) device_bits = s.deviceBits;
        return s.state == kStatePlaying;
      },
      st));
  ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStateStopped; }, st));
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(device_bits, 24);  // 16-bit audio left-justified in the device's 24 valid bits
  // The engine is stopped before the capture is opened, so the comparison does not run on a file
  // still being written.
  stop();

  // One open for the track: its format was known before the device opened.
  const std::vector<fs::path> files = captures();
  ASSERT_EQ(files.size(), 1u);
  const std::vector<int32_t> ref = decode_s32(dir.file("ref.wav"), dir.file("ref.raw"), false);
  const std::vector<int32_t> got = decode_s32(files[0].string(), dir.file("cap.raw"), true);
  ASSERT_FALSE(ref.empty());
  // After the silence the device starts with, the samples are the reference's.
  const size_t r0 = first_nonzero(ref), c0 = first_nonzero(got);
  // Guards the unsigned subtraction below. If the reference has its first nonzero sample at index
  // 2 and the capture at 4412, start is 4410 and ref[0] lines up with got[4410].
  ASSERT_GE(c0, r0);
  const size_t start = c0 - r0;
  // Without this bound std::equal, which takes no end for the capture, could read past the end of
  // got.
  ASSERT_GE(got.size(), start + ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin() + start));
  EXPECT_TRUE(std::all_of(got.begin() + start + ref.size(), got.end(),
                          [](int32_t s) { return s == 0; }));
}

using testsupport::StderrToFile;

// Takes the DAC away and brings it back in one engine run. Each change of the hardware file waits
// for the engine's reaction to the one before it, first by status and then by log line.
TEST_F(EngineOnVirtualDac, UnplugEndsPlaybackAndTheNextPlayReopens) {
  // Six seconds at clock 2 last about three, so the track is still playing when the DAC is
  // removed.
  const std::string flac = make_flac("long.flac", 6);
  StderrToFile log(dir.file("stderr.txt"));
  // Polls every 20 ms for up to 10 s, for messages that arrive some time after the status has
  // changed. The last look after the loop decides, so a line written just at the deadline still
  // counts.
  auto logged = [&](const char* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.has(line) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log.has(line);
  };
  start(2);
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  ASSERT_EQ(engine_play(), 0) << "Play failed";
  EngineStatus st;
  ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStatePlaying; }, st));
  set_hardware(hardware(false, 2));
  ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStateStopped; }, st));
  EXPECT_EQ(st.failed, 1);
  EXPECT_TRUE(log.has("WASAPI: GetBuffer failed (0x80070004) - closing device, will retry"));

  // Back once the engine's hot-plug watch has seen it gone; sooner, the two changes would
  // be one burst with the DAC there before and after.
  ASSERT_TRUE(logged("audio endpoint change (DAC disconnected) - reopening when it returns"));
  set_hardware(hardware(true, 2));
  ASSERT_TRUE(logged("audio endpoint change (DAC connected) - scheduling WASAPI reopen"));
  EXPECT_EQ(engine_play(), 0);
  EXPECT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStatePlaying; }, st));
  EXPECT_TRUE(logged("refreshed supported rates/bits from real device Speakers (Test USB DAC) "
                     "(hot-plug)"));
  engine_stop();
  // The first open and the reopen each leave a capture. The count is a lower bound, since how
  // often the engine reopens after the return is not fixed here.
  EXPECT_GE(captures().size(), 2u);
}

// The listing the setup site reads comes out of the device-list child process exactly as
// the back end prints it.
TEST_F(EngineOnVirtualDac, ListDevicesFullThroughTheProgram) {
  set_hardware(
      "[endpoint]\nname = Speakers (Onboard)\ninstanceId = HDAUDIO\\X\nformFactor = 1\n"
      "present = 1\nrates = 44100\nformats = 16/16\n\n"
      "[endpoint]\nname = DAC One\ninstanceId = USB\\A\npresent = 1\n"
      "rates = 44100, 96000\nformats = 16/16, 24/32\n\n"
      "[endpoint]\nname = DAC Two\ninstanceId = USB\\B\npresent = 1\n"
      "rates = 192000\nformats = 32/32\n\n"
      "[endpoint]\nname = Optical\ninstanceId = HDAUDIO\\Y\nformFactor = 8\npresent = 1\n"
      "rates = 48000\nformats = 24/24\n");
  const std::string out = dir.file("list.txt");
  // The variables stand before the command, so they apply to this one child and not to the test
  // process. Standard error is dropped because only the listing on standard output is compared.
  ASSERT_TRUE(run("ProgramData='" + dir.file("data") + "' VIRTUAL_DAC_FILE='" +
                  dir.file("dac.conf") + "' '" + ORVANE_BIN_DIR + "/quenrick' --list-devices-full > '" +
                  out + "' 2>/dev/null"));
  // The same hardware file is now read inside the test process. The setting is global to the
  // process, so it is put back to nullptr below before later tests run.
  platform::audio::set_audio_system(
      std::make_shared<platform::audio::VirtualDac>(dir.file("dac.conf")));
  testing::internal::CaptureStdout();
  // WASAPI comes first and WDM-KS second; the comparison is on the whole text, so this order has
  // to match the program's.
  wasapi_list_devices(true);
  wdmks_print_devices(true);
  const std::string expected = testing::internal::GetCapturedStdout();
  platform::audio::set_audio_system(nullptr);
  EXPECT_EQ(testsupport::read_text(out), expected);
  // Keeps two empty listings from passing as equal. It also pins the numbering: the fourth
  // endpoint has index 3, as counting starts at 0.
  EXPECT_NE(expected.find("  3 - Optical [WASAPI] {bits:24}{rates:48000}\n"), std::string::npos)
      << expected;
}

}  // namespace
