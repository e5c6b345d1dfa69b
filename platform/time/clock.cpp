/*
 * Reads the system clocks for wall time in the local zone and for elapsed-time counters.
 */
#include "platform/time/clock.h"

#include <ctime>

namespace platform {

LocalTime local_time_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  // tm counts years from 1900 and months from 0; 345678901 ns gives 345 ms.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounded down to whole milliseconds: 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

uint64_t boot_time_ms() {
  struct timespec ts;
  // Runs on during suspend, unlike CLOCK_MONOTONIC, so readings of the two must not be subtracted.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

}  // namespace platform
