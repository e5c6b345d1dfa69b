#pragma once
// This process's children, and ending them before a test's folder goes: a test that is a
// child subreaper also gets what they leave running (a renderer a restart started), and a
// program started after the folder went would keep its data beside itself instead.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace testsupport {

// Every thread's children: one given to us as the subreaper can be any thread's.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Sends `first` to our children and gives them grace_ms to end; then SIGKILL, again for
// each one adopted meanwhile, until none is left. Each is collected. False when some
// child still runs after the grace and ten seconds more.
inline bool end_child_processes(int first, int grace_ms) {
  using clock = std::chrono::steady_clock;
  const auto reap = [] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  };
  for (pid_t p : child_processes()) ::kill(p, first);
  const auto grace_end = clock::now() + std::chrono::milliseconds(grace_ms);
  const auto deadline = grace_end + std::chrono::seconds(10);
  for (;;) {
    reap();
    const std::vector<pid_t> left = child_processes();
    if (left.empty()) return true;
    const auto now = clock::now();
    if (now >= deadline) return false;
    if (now >= grace_end)
      for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
