#pragma once
#include <cstdint>

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

LocalTime local_time_now();
// Milliseconds from an arbitrary start, never going back.
uint64_t monotonic_ms();
// The same clock in nanoseconds, for pacing finer than a millisecond.
uint64_t monotonic_ns();
// Milliseconds since the machine started, suspended time included.
uint64_t boot_time_ms();

}  // namespace platform
