#pragma once
// Waiting for a condition with a deadline, never for a fixed time.
#include <chrono>
#include <thread>

namespace testsupport {

// True once `done()` is; false when it is still not after `timeout_ms` (a busy machine
// only makes the wait longer, never the answer different).
template <typename F>
bool eventually(F done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
