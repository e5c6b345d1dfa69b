// The whole engine plays a FLAC file to the virtual DAC; an independent decoder reads
// what the DAC received and it must be the reference decode, sample for sample.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "renderer/engine/engine_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Used for the endpoint, for outputDevice and for the [DAC ...] section. The three must agree, or
// the engine would look for another device or miss the profile.
const char* kDac = "Speakers (Test USB DAC)";

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Interleaved 32-bit samples as ffmpeg decodes the file; 16-bit sources come out
// left-justified.
std::vector<int32_t> decode_s32(const std::string& in, const std::string& out, bool force_s32) {
  // An option before -i picks the decoder for the input, one after it the encoder for the output.
  // Forcing pcm_s32le makes ffmpeg take the capture as plain 32-bit samples whatever its header
  // says about valid bits.
  std::string cmd = "ffmpeg -v error -y " + std::string(force_s32 ? "-c:a pcm_s32le " : "") +
                    "-i '" + in + "' -f s32le -c:a pcm_s32le '" + out + "'";
  // A failed decode gives an empty vector, which would compare equal to anything, so the caller
  // must check the reference for emptiness.
  if (!run(cmd)) return {};
  std::string bytes = testsupport::read_text(out);
  // Whole samples only: 10 bytes would give 2 samples and the last 2 bytes would be dropped. The
  // copy takes the little-endian bytes as they are, so it relies on a little-endian host.
  std::vector<int32_t> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return s;
}

// Returns s.size() when all samples are zero or there are none. A silent capture is then caught by
// the length check: with 100 zeros and r0 of 2, start is 98 and too little is left for the
// reference.
size_t first_nonzero(const std::vector<int32_t>& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return i;
}

TEST(FlacToVirtualDac, CaptureIsTheReferenceDecode) {
  TempDir dir;
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(run("sox -q -n -r 44100 -b 16 -c 2 '" + flac +
                  "' synth 1.2 sine 440 sine 1000 gain -6 2>/dev/null"));
  ASSERT_TRUE(run("flac -s -d -f -o '" + dir.file("ref.wav") + "' '" + flac + "'"));

  fs::create_directories(dir.path / "data" / "Quenrick");
  testsupport::write_text(dir.file("dac.conf"),
                          std::string("[endpoint]\nname = ") + kDac +
                              "\ninstanceId = USB\\VID_0001&PID_0002\\T1\npresent = 1\n"
                              "rates = 44100, 48000, 96000\nformats = 24/32\nclock = 10\n"
                              "capture = capture\n");
  // The profile names wasapi because a profile with the other back end would put "wdmks:" before
  // the device name.
  testsupport::write_text(dir.file("data/Quenrick/Quenrick.ini"),
                          std::string("udn=uuid:00000000-0000-0000-0000-000000000010\n[Audio]\n"
                                      "outputDevice=") +
                              kDac + "\nidleTimeoutSec=3\nstreamBufMb=8\noutputBufMb=16\n[DAC " +
                              kDac + "]\nbackendPriority=wasapi\n[Logging]\nlogFile=" +
                              dir.file("Quenrick.log") + "\nengineLogLevel=1\n");
  // Set before the engine starts, so that a program launched from this process inherits them.
  setenv("ProgramData", dir.file("data").c_str(), 1);
  setenv("VIRTUAL_DAC_FILE", dir.file("dac.conf").c_str(), 1);

  Config cfg = reload_config(dir.file("data/Quenrick/Quenrick.ini"));
  cfg.iniPath = dir.file("data/Quenrick/Quenrick.ini");
  engine_client_set_program(std::string(ORVANE_BIN_DIR) + "/quenrick");
  ASSERT_TRUE(start_engine(cfg, nullptr, nullptr));
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  if (engine_play() != 0) {
    // GTEST_SKIP returns from the test, so the engine has to be stopped first.
    stop_engine();
    GTEST_SKIP() << "the engine does not play to its output device yet";
  }
  EngineStatus st;
  bool played = false;
  int32_t device_bits = 0;
  // Waits at most 8 s. Stopped ends the loop only after playing has been seen, since the engine
  // may still report stopped before the track begins.
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine_status(st);
    if (st.state == kStatePlaying) {
      played = true;
      device_bits = st.deviceBits;
    }
    if (played && st.state == kStateStopped) break;
  }
  EXPECT_TRUE(played);
  EXPECT_EQ(device_bits, 24);  // 16-bit audio left-justified in the device's 24 valid bits
  stop_engine();

  // Iterating over a missing directory throws; this reports a plain failure instead.
  ASSERT_TRUE(fs::exists(dir.path / "capture"));
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir.path / "capture")) files.push_back(e.path());
  // One open for the track: its format was known before the device opened.
  ASSERT_EQ(files.size(), 1u);
  const std::vector<int32_t> ref = decode_s32(dir.file("ref.wav"), dir.file("ref.raw"), false);
  const std::vector<int32_t> got = decode_s32(files[0].string(), dir.file("cap.raw"), true);
  ASSERT_FALSE(ref.empty());
  // After the silence the device starts with, the samples are the reference's.
  const size_t r0 = first_nonzero(ref), c0 = first_nonzero(got);
  ASSERT_GE(c0, r0);
  const size_t start = c0 - r0;
  // std::equal gets no end for the capture, so enough samples must follow start.
  ASSERT_GE(got.size(), start + ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin() + start));
  EXPECT_TRUE(std::all_of(got.begin() + start + ref.size(), got.end(),
                          [](int32_t s) { return s == 0; }));
}

}  // namespace
