/*
 * Draws one random number per hex digit from a generator seeded anew on each call.
 */
#include "shared/host/device_uuid.h"

#include <cstdint>
#include <random>

std::string make_device_uuid() {
  std::random_device rd;
  std::mt19937 gen(rd());
  static const char kHex[] = "0123456789abcdef";
  std::string out = "uuid:";
  for (int digit = 1; digit <= 32; ++digit) {
    if (digit == 9 || digit == 13 || digit == 17 || digit == 21) out += '-';
    uint32_t draw = gen();
    if (digit == 13) out += '4';
    else if (digit == 17) out += kHex[8 + (draw & 3)];
    else out += kHex[draw & 15];
  }
  return out;
}
