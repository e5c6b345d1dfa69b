/*
 * Builds a waitable event on an eventfd counter. set adds to the counter and a read takes it back
 * to zero, so several sets before a wait count as one. The waits end in wait_any_ns, which polls
 * the descriptors together and lets try_take decide whether this waiter got the event.
 */
#include "platform/audio_endpoints/audio_event.h"

#include <poll.h>
#include <time.h>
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
  return wait_any_ns(events, timeout_ms < 0 ? -1 : static_cast<int64_t>(timeout_ms) * 1000000);
}

int AudioEvent::wait_any_ns(std::initializer_list<AudioEvent*> events, int64_t timeout_ns) {
  std::vector<AudioEvent*> list(events);
  std::vector<pollfd> fds;
  std::vector<int> index;
  for (size_t i = 0; i < list.size(); ++i) {
    // ppoll wants the descriptors side by side; index leads back from a slot there to the caller's
    // position when null entries were skipped.
    if (list[i] && list[i]->fd_ >= 0) {
      fds.push_back({list[i]->fd_, POLLIN, 0});
      index.push_back(static_cast<int>(i));
    }
  }
  const uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(timeout_ns < 0 ? 0 : timeout_ns);
  for (;;) {
    timespec wait{};
    timespec* wait_for = nullptr;
    // last marks a poll made with no time left. A time-out of 0 thus still looks at the events
    // once before giving up.
    bool last = false;
    if (timeout_ns >= 0) {
      const uint64_t now = monotonic_ns();
      const uint64_t left = now >= deadline ? 0 : deadline - now;
      wait.tv_sec = static_cast<time_t>(left / 1000000000u);
      wait.tv_nsec = static_cast<long>(left % 1000000000u);
      wait_for = &wait;
      last = left == 0;
    }
    int r = ppoll(fds.data(), fds.size(), wait_for, nullptr);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) {
      for (size_t k = 0; k < fds.size(); ++k) {
        // List order decides when several are set. If another waiter took the event first, the
        // loop goes on with the time that remains.
        if ((fds[k].revents & POLLIN) && list[index[k]]->try_take()) return index[k];
      }
    }
    if (r == 0 && last) return -1;
    if (r == 0 && timeout_ns >= 0 && monotonic_ns() >= deadline) return -1;
    if (fds.empty() && timeout_ns < 0) return -1;
  }
}

}  // namespace platform
