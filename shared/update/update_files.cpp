#include "shared/update/update_files.h"

#include <cstdio>

#include "platform/fs/files.h"
#include "platform/process/process_wait.h"

bool read_whole_file(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  if (!platform::read_file_limited(path, out, limit)) {
    out.clear();
    return false;
  }
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& bytes) {
  std::string tmp = path + "." + std::to_string(platform::current_process_id()) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = platform::flush_to_disk(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && platform::replace_file(tmp, path, true)) return true;
  std::remove(tmp.c_str());
  return false;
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
