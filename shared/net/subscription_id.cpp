#include "shared/net/subscription_id.h"

#include <random>

std::string new_subscription_id() {
  // One generator per thread, seeded once from the system's random device.
  thread_local std::mt19937 generator{std::random_device{}()};
  static const char* kDigits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    id += kDigits[generator() & 0xF];
    if (i == 7 || i == 11 || i == 15 || i == 19) id += '-';
  }
  return id;
}
