/*
 * Polls the caller's descriptors together with the read end of a pipe, so that a byte written by
 * wake() ends the poll. The byte stays in the pipe until a wait drains it, so a wake-up sent
 * between two waits is not lost.
 */
#include "platform/net/socket_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SocketPoll::SocketPoll() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = ends[0];
    wake_write_ = ends[1];
  }
}

SocketPoll::~SocketPoll() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void SocketPoll::wake() {
  const char one = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &one, 1);
}

void SocketPoll::wait(const std::vector<int>& fds, std::vector<char>& ready, int timeout_ms) {
  polled_.resize(fds.size() + 1);
  polled_[0] = pollfd{wake_read_, POLLIN, 0};
  for (size_t i = 0; i < fds.size(); ++i) polled_[i + 1] = pollfd{fds[i], POLLIN, 0};
  // Cleared before the poll, so a time-out or failure leaves no flag set.
  ready.assign(fds.size(), 0);
  int n;
  do n = ::poll(polled_.data(), polled_.size(), timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  if (polled_[0].revents != 0) {
    char drained[64];
    // Empties the pipe, or the next wait would return at once; being non-blocking, the read ends
    // the loop when nothing is left.
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (polled_[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace platform
