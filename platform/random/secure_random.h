#pragma once
#include <cstddef>
#include <string>

namespace platform {

// Fills buf from the system's cryptographic random source; false when it cannot.
bool secure_random_bytes(void* buf, size_t size);
// `bytes` random bytes as lower-case hexadecimal (2 digits each); empty on failure.
std::string secure_random_hex(size_t bytes);

}  // namespace platform
