// Runs the fuzz entry over its seeds and their damaged copies, so a normal build keeps the
// entry honest between fuzzing runs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/fuzz/requests/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(RequestsFuzzReplay, SeedsAndDamagedSeeds) {
  std::mt19937 rng(5);
  for (const std::string& s : request_seeds()) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (int i = 0; i < 500; ++i) {
      std::string d = s;
      const int flips = 1 + int(rng() % 6);
      for (int f = 0; f < flips && d.size() > 1; ++f) d[1 + rng() % (d.size() - 1)] = char(rng());
      if (rng() % 3 == 0) d.resize(1 + rng() % d.size());
      if (rng() % 5 == 0) d += d.substr(1);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    }
  }
}
