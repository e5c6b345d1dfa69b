#include "renderer/engine/engine_selftest.h"

#include <cstdio>

int engine_selftest_main(const std::string&, int, int, bool, int) {
  std::fputs("The engine self test is not available in this build.\n", stderr);
  return 1;
}
