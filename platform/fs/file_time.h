#pragma once
#include <cstdint>
#include <sys/stat.h>

namespace platform {

// A file's last-write time in 100-ns units since 1601-01-01 UTC, the form the library
// and its cache keep.
inline uint64_t filetime_of(const struct stat& st) {
  constexpr uint64_t kUnixToFiletimeSeconds = 11644473600ULL;
  return (static_cast<uint64_t>(st.st_mtim.tv_sec) + kUnixToFiletimeSeconds) * 10000000ULL +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

}  // namespace platform
