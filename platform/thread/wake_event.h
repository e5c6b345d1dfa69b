#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// An auto-reset event between threads of one process: a set is never lost (it waits for the
// next wait when nobody waits), and one wait consumes it.
class WakeEvent {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lk(m_);
      set_ = true;
    }
    cv_.notify_one();
  }
  // Forgets a set that no wait consumed yet.
  void reset() {
    std::lock_guard<std::mutex> lk(m_);
    set_ = false;
  }
  // True when the event was set within timeout_ms (negative: no time-out).
  bool wait(int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    if (timeout_ms < 0)
      cv_.wait(lk, [this] { return set_; });
    else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return set_; }))
      return false;
    set_ = false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform
