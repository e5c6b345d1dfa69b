/*
 * Waits for a process to end, given only its id, and ends the current process in a fixed order.
 * The wait uses a pidfd where the kernel offers one, as poll reports it readable once the process
 * has ended; otherwise it checks every 20 ms whether the id still exists.
 */
#include "platform/process/process_wait.h"
#include "platform/process/spawn.h"
#include "platform/process/subreaper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace platform {

ProcessWait wait_for_process_exit(int pid, int timeout_ms) {
  if (pid <= 0) return ProcessWait::kNotFound;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    return r > 0 ? ProcessWait::kExited : ProcessWait::kTimedOut;
  }
  // ESRCH settles the matter; another error, such as ENOSYS from an older kernel, leads on to the
  // polling below.
  if (errno == ESRCH) return ProcessWait::kNotFound;
#endif
  // No pidfd support: poll for the process's existence.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessWait::kNotFound;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessWait::kExited;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ProcessWait::kTimedOut;
}

int current_process_id() { return static_cast<int>(::getpid()); }

void exit_process(int code) {
  end_child_process_groups();
  end_adopted_processes();
  // _exit does not flush stdio buffers, so all output streams are flushed here first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
