#pragma once
#include <vector>

struct pollfd;

// One thread's wait on many sockets at once, which another thread can cut short.
namespace platform {

class SocketPoll {
 public:
  SocketPoll();
  ~SocketPoll();
  SocketPoll(const SocketPoll&) = delete;
  SocketPoll& operator=(const SocketPoll&) = delete;

  // Ends the current or the next wait at once; safe from any thread.
  void wake();
  // Waits up to timeout_ms until one of `fds` can be read (or has hung up) or wake() is
  // called; `ready` receives one flag per descriptor.
  void wait(const std::vector<int>& fds, std::vector<char>& ready, int timeout_ms);

 private:
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::vector<::pollfd> polled_;
};

}  // namespace platform
