/*
 * A lock is taken in two stages under one deadline: first the recursive mutex, which settles the
 * threads of this process, then flock on the file, which settles the processes. depth_ is read and
 * changed only with the mutex held, so each failing return after that point gives the mutex back.
 */
#include "platform/lock/interprocess_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {
constexpr int kPollMs = 20;
}

InterProcessLock::InterProcessLock(std::string path) : path_(std::move(path)) {}

InterProcessLock::~InterProcessLock() {
  if (fd_ >= 0) ::close(fd_);
}

InterProcessLock::Result InterProcessLock::lock(int timeout_ms) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  if (!local_.try_lock_until(deadline)) return kTimedOut;
  if (depth_ > 0) {  // already ours: this thread holds the file lock too
    ++depth_;
    return kAcquired;
  }
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    local_.unlock();
    return kUnavailable;
  }
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      depth_ = 1;
      owner_ = std::this_thread::get_id();
      return kAcquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      local_.unlock();
      return kUnavailable;
    }
    // With 50 ms allowed and the file busy, tries come at about 0, 20, 40 and 50 ms; a time-out of
    // 0 still tries once.
    auto now = clock::now();
    if (now >= deadline) {
      local_.unlock();
      return kTimedOut;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPollMs)));
  }
}

void InterProcessLock::unlock() {
  if (owner_.load() != std::this_thread::get_id()) return;
  // The file lock goes before the mutex, so the next thread finds depth_ at 0 and takes the file
  // anew.
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    ::flock(fd_, LOCK_UN);
  }
  local_.unlock();
}

}  // namespace platform
