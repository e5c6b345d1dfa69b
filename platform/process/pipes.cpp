/*
 * Moves bytes through pipe descriptors, hiding interrupted calls and partial transfers from the
 * caller, and turns the process's standard input and output into a private request and reply
 * channel. The channel has to be taken before anything else is printed, since earlier output goes
 * to the original standard output.
 */
#include "platform/process/pipes.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

long pipe_read(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool pipe_read_all(int fd, void* buf, size_t size) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    long n = pipe_read(fd, p, size);
    // Bytes read before an early end stay in buf, but the caller is not told how many.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool pipe_write_all(int fd, const void* buf, size_t size) {
  auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void pipe_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool take_stdio_channel(int& request_fd, int& reply_fd) {
  // F_GETFD changes nothing and fails only when the descriptor is not open.
  if (::fcntl(0, F_GETFD) < 0 || ::fcntl(1, F_GETFD) < 0) return false;
  // Text still buffered must leave now, or it would be written to wherever descriptor 1 points
  // later.
  std::fflush(stdout);
  // The minimum of 3 keeps the copy clear of the standard descriptors.
  int reply = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (reply < 0) return false;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  request_fd = 0;
  reply_fd = reply;
  return true;
}

}  // namespace platform
