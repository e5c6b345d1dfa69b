#pragma once
// Shared by the tests that run real processes: a private data folder, frame exchange
// with a time limit, and process-state checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "renderer/engine/pipe_protocol.h"
#include "tests/support/eventually.h"

inline const std::string kQuenrick = std::string(ORVANE_BIN_DIR) + "/quenrick";

// Small buffers keep each engine start quick.
inline const std::string kSmallBuffers = "streamBufMb=16\noutputBufMb=16\n";

// Writes the ini file the engine reads from a data folder made by make_data_root.
inline void write_engine_ini(const std::string& root, const std::string& text) {
  std::string dir = root + "/Quenrick";
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/Quenrick.ini") << kSmallBuffers << text;
}

// A fresh data folder for the processes this test starts (they inherit ProgramData).
inline std::string make_data_root() {
  char dir[] = "/tmp/engine_test_XXXXXX";
  if (!mkdtemp(dir)) return {};
  setenv("ProgramData", dir, 1);
  write_engine_ini(dir, "");
  return dir;
}

// Removes a folder made by make_data_root, and nothing else.
inline void remove_data_root(const std::string& dir) {
  if (dir.rfind("/tmp/engine_test_", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

// False when nothing arrives within the limit.
inline bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

inline bool read_frame_within(int fd, uint8_t& type, std::vector<uint8_t>& payload, int timeout_ms = 5000) {
  return wait_readable(fd, timeout_ms) && read_frame(fd, type, payload) == FrameRead::kOk;
}

// Running (and not a zombie waiting to be collected).
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  return testsupport::eventually(pred, timeout_ms, 10);
}
