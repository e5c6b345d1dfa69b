#pragma once
#include <cstdint>
#include <initializer_list>

namespace platform {

// A waitable event that the audio threads share: set from any thread, waited on alone
// or together with others. Auto-reset events wake one waiter and clear themselves;
// manual-reset events stay set until reset.
class AudioEvent {
 public:
  explicit AudioEvent(bool manual_reset = false);
  ~AudioEvent();
  AudioEvent(const AudioEvent&) = delete;
  AudioEvent& operator=(const AudioEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  void set();
  void reset();
  bool is_set() const;
  // True when the event was set within timeout_ms (negative: no time-out).
  bool wait(int timeout_ms);

  // Index of the first set event in the list (an auto-reset one is cleared), or -1 when
  // timeout_ms passed (negative: no time-out). Null entries are skipped.
  static int wait_any(std::initializer_list<AudioEvent*> events, int timeout_ms);
  // The same with the time-out in nanoseconds (negative: none), for waits finer than a
  // millisecond.
  static int wait_any_ns(std::initializer_list<AudioEvent*> events, int64_t timeout_ns);

 private:
  bool try_take();
  int fd_ = -1;
  bool manual_;
};

}  // namespace platform
