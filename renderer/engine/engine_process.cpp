#include "renderer/engine/engine_process.h"

#include <cstdio>

int engine_main(const Config&) {
  std::fputs("The audio engine is not available in this build.\n", stderr);
  return 1;
}
