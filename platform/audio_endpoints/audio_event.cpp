#include "platform/audio_endpoints/audio_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/time/clock.h"

namespace platform {

AudioEvent::AudioEvent(bool manual_reset) : manual_(manual_reset) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

AudioEvent::~AudioEvent() {
  if (fd_ >= 0) close(fd_);
}

void AudioEvent::set() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(fd_, &one, sizeof one);
  (void)r;
}

void AudioEvent::reset() {
  if (fd_ < 0) return;
  uint64_t v;
  ssize_t r = read(fd_, &v, sizeof v);
  (void)r;
}

bool AudioEvent::is_set() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// For an auto-reset event, consuming the counter is what clears it; a competing waiter
// may have taken it first, which then counts as not set.
bool AudioEvent::try_take() {
  if (manual_) return is_set();
  uint64_t v;
  return read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

bool AudioEvent::wait(int timeout_ms) { return wait_any({this}, timeout_ms) == 0; }

int AudioEvent::wait_any(std::initializer_list<AudioEvent*> events, int timeout_ms) {
  std::vector<AudioEvent*> list(events);
  std::vector<pollfd> fds;
  std::vector<int> index;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] && list[i]->fd_ >= 0) {
      fds.push_back({list[i]->fd_, POLLIN, 0});
      index.push_back(static_cast<int>(i));
    }
  }
  const uint64_t deadline = monotonic_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      uint64_t now = monotonic_ms();
      wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) {
      for (size_t k = 0; k < fds.size(); ++k) {
        if ((fds[k].revents & POLLIN) && list[index[k]]->try_take()) return index[k];
      }
    }
    if (r == 0 && wait_ms == 0) return -1;
    if (fds.empty() && timeout_ms < 0) return -1;
  }
}

}  // namespace platform
