/*
 * Reads a size-capped file into a string and turns raw bytes into hex text.
 */
#include "shared/update/update_files.h"


#include "platform/fs/files.h"

bool read_whole_file(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  if (!platform::read_file_limited(path, out, limit)) {
    // Discards anything a failed read left, so callers never see partial content.
    out.clear();
    return false;
  }
  return true;
}

std::string hex_lower(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
