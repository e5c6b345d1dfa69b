/*
 * Derives 64-bit ids from lower-cased paths with FNV-1a and prints them as fixed-width hex.
 */
#include "server/library/library_ids.h"

#include <cstdio>

#include "server/library/text_convert.h"

namespace library {

uint64_t hash_wide(const std::u16string& text) {
  uint64_t h = kIdOffsetBasis;
  for (char16_t u : text) {
    // Low byte first on any host: 'a' feeds 0x61, then 0x00.
    h = (h ^ static_cast<uint8_t>(u & 0xFF)) * kFnvPrime;
    h = (h ^ static_cast<uint8_t>(u >> 8)) * kFnvPrime;
  }
  return h == 0 ? 1 : h;  // 0 stands for "no entry"
}

uint64_t path_id(const std::u16string& path) {
  // Lowered in a copy; the caller's text keeps its case.
  std::u16string lower = path;
  return hash_wide(lower_case_wide(lower));
}

uint64_t path_id(const std::string& utf8_path) { return hash_wide(to_lower_wide(utf8_path)); }

std::string format_id(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace library
