/*
 * Fills a buffer from the kernel's getrandom, and writes bytes got that way as hex text.
 */
#include "platform/random/secure_random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool secure_random_bytes(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      // A signal may interrupt the call before it delivers anything; a shorter read just moves the
      // pointer and count on.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string secure_random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (!secure_random_bytes(raw.data(), raw.size())) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace platform
