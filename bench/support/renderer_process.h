#pragma once
// The renderer program as the benchmarks start it: a data folder of its own under
// ProgramData, optionally a virtual DAC, and a wait with a deadline.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

extern char** environ;

namespace benchsupport {

// The pid, or -1. An empty `dac_file` leaves VIRTUAL_DAC_FILE out.
inline pid_t start_renderer(const std::string& path, const std::filesystem::path& data_root,
                            const std::filesystem::path& dac_file = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ProgramData=", 12) && std::strncmp(*e, "VIRTUAL_DAC_FILE=", 17)) env.push_back(*e);
  }
  env.push_back("ProgramData=" + data_root.string());
  if (!dac_file.empty()) env.push_back("VIRTUAL_DAC_FILE=" + dac_file.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The text as an XML element or attribute value.
inline std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Polls `ok` every millisecond until it holds; false when `ms` passed first.
inline bool wait_for(const std::function<bool()>& ok, int ms) {
  return testsupport::eventually(ok, ms, 1);
}

}  // namespace benchsupport
