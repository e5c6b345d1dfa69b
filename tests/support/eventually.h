#pragma once
// Waiting for a condition with a deadline, never for a fixed time.
#include <chrono>
#include <thread>

namespace testsupport {

// True once `done()` is; false when it is still not after `timeout_ms` (a busy machine
// only makes the wait longer, never the answer different). `poll_ms` spaces the looks
// where one is costly (a request to a program).
template <typename F>
bool eventually(F done, int timeout_ms = 10000, int poll_ms = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

}  // namespace testsupport
