#pragma once
#include <cstdint>

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

LocalTime local_time_now();
// Milliseconds from an arbitrary start, never going back.
uint64_t monotonic_ms();

}  // namespace platform
