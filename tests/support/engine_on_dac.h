#pragma once
// The real program as the engine, playing to a virtual DAC described in a hardware file
// whose capture folder keeps what the device received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "renderer/engine/engine_client.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline const char* const kTestDac = "Speakers (Test USB DAC)";

// Runs a shell command with its output thrown away; true when it exited 0.
inline bool run_quiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Interleaved 32-bit samples as ffmpeg decodes the file. raw_containers reads a capture
// as the 32-bit containers it holds, whatever its header says of the valid bits; 16-bit
// sources come out left-justified.
inline std::vector<int32_t> decode_s32(const std::string& in, const std::string& out,
                                       bool raw_containers) {
  if (!run_quiet(std::string("ffmpeg -nostdin -v error -y ") +
                 (raw_containers ? "-c:a pcm_s32le " : "") + "-i '" + in +
                 "' -f s32le -c:a pcm_s32le '" + out + "'"))
    return {};
  std::string bytes = read_text(out);
  std::vector<int32_t> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return s;
}

inline size_t first_nonzero(const std::vector<int32_t>& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return i;
}

// The test DAC's hardware file: one USB endpoint with 24 valid bits in 32-bit containers,
// its clock `clock` times real time.
inline std::string test_dac_endpoint(const std::string& rates, double clock, bool present = true) {
  return std::string("[endpoint]\nname = ") + kTestDac +
         "\ninstanceId = USB\\VID_0001&PID_0002\\T1\npresent = " + (present ? "1" : "0") +
         "\nrates = " + rates + "\nformats = 24/32\nclock = " + std::to_string(clock) +
         "\ncapture = capture\n";
}

class EngineOnDac : public ::testing::Test {
 protected:
  // The data folder every program this test runs is given (ProgramData=dir/data) has to
  // exist, or the program would keep its data in its own folder, build/bin.
  EngineOnDac() { std::filesystem::create_directories(dir.path / "data" / "Quenrick"); }

  // What the ini adds to the engine's settings.
  struct IniExtras {
    std::string udn_suffix = "10";  // last digits of the renderer's UDN
    std::string audio;              // lines of [Audio], each ending in "\n"
    std::string dac;                // lines of the DAC's own section
    std::string backend = "wasapi"; // the profile's backendPriority: wasapi or wdmks
  };

  // Swapped in whole, as a watcher of the file must never read half of it.
  void set_hardware(const std::string& text) {
    write_text(dir.file("dac.tmp"), text);
    std::filesystem::rename(dir.file("dac.tmp"), dir.file("dac.conf"));
  }

  // Starts the real program as the engine on an ini that names the DAC with an exclusive
  // profile; the hardware file is written first.
  void start_on(const std::string& hardware, const IniExtras& extras) {
    set_hardware(hardware);
    const std::string ini = dir.file("data/Quenrick/Quenrick.ini");
    write_text(ini, "udn=uuid:00000000-0000-0000-0000-0000000000" + extras.udn_suffix +
                        "\n[Audio]\noutputDevice=" + kTestDac + "\n" + extras.audio +
                        "streamBufMb=8\noutputBufMb=16\n[DAC " + kTestDac +
                        "]\nbackendPriority=" + extras.backend + "\n" + extras.dac + "[Logging]\nlogFile=" +
                        dir.file("Quenrick.log") + "\nengineLogLevel=1\n");
    setenv("ProgramData", dir.file("data").c_str(), 1);
    setenv("VIRTUAL_DAC_FILE", dir.file("dac.conf").c_str(), 1);
    Config cfg = reload_config(ini);
    engine_client_set_program(std::string(ORVANE_BIN_DIR) + "/quenrick");
    ASSERT_TRUE(start_engine(cfg, nullptr, nullptr));
    started = true;
  }

  void stop() {
    stop_engine();
    started = false;
  }

  void TearDown() override {
    if (started) stop_engine();
    unsetenv("VIRTUAL_DAC_FILE");
  }

  // Polls the status until pred holds; false after the limit.
  template <typename P>
  bool wait_status(P pred, EngineStatus& st, int ms = 10000) {
    for (int i = 0; i < ms / 20; ++i) {
      engine_status(st);
      if (pred(st)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The device's capture files, one per open, in order.
  std::vector<std::filesystem::path> captures() {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(dir.path / "capture")) return files;
    for (auto& e : std::filesystem::directory_iterator(dir.path / "capture"))
      files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The samples of the one capture a finished play left (empty, with a failure, otherwise).
  std::vector<int32_t> only_capture() {
    const std::vector<std::filesystem::path> files = captures();
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    return decode_s32(files[0].string(), dir.file("cap.raw"), true);
  }

  void clear_captures() {
    if (dir.path.empty()) return;  // never a relative folder of the working directory
    std::error_code ec;
    std::filesystem::remove_all(dir.path / "capture", ec);
  }

  TempDir dir;
  bool started = false;
};

}  // namespace testsupport
