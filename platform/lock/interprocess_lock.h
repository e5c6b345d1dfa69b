#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A lock shared by every process that opens the same file. The kernel drops it when its
// holder dies, so a crashed holder never blocks the others for good. The thread that
// holds it may take it again; it is free once every lock has its unlock.
class InterProcessLock {
 public:
  enum Result { kAcquired, kTimedOut, kUnavailable };

  explicit InterProcessLock(std::string path);
  ~InterProcessLock();
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;

  // Waits at most timeout_ms. kUnavailable: the lock file cannot be opened.
  Result lock(int timeout_ms);
  // Does nothing when the calling thread does not hold the lock.
  void unlock();

 private:
  std::string path_;
  std::recursive_timed_mutex local_;  // threads of this process
  int fd_ = -1;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // held count of the owning thread
};

}  // namespace platform
