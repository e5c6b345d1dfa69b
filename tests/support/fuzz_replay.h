#pragma once
// Feeds a fuzz entry the seeds its folder's make_seeds.sh makes and damaged copies of each,
// so a normal build keeps the entry honest between fuzzing runs.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

struct SeedDamage {
  unsigned rngSeed;
  int copies;             // damaged copies of each seed
  size_t headerSpan = 0;  // when set, half the copies are damaged within this many first bytes only
};

// The number of seeds fed, or -1 when the script failed. The first byte of an input picks
// the entry's parser and is never changed.
template <class Feed>
int replay_made_seeds(const std::string& script, const SeedDamage& damage, Feed feed) {
  TempDir t;
  const std::string seeds = t.file("seeds");
  const std::string cmd = "bash " + script + " " + seeds + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::mt19937 rng(damage.rngSeed);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(seeds)) {
    const std::string s = read_text(e.path());
    ++files;
    feed(s);
    for (int i = 0; i < damage.copies; ++i) {
      std::string d = s;
      const size_t span =
          damage.headerSpan && d.size() > damage.headerSpan && rng() % 2 ? damage.headerSpan : d.size();
      const int flips = 1 + int(rng() % 8);
      for (int f = 0; f < flips && span > 1; ++f) d[1 + rng() % (span - 1)] = char(rng());
      if (rng() % 4 == 0) d.resize(1 + rng() % d.size());
      feed(d);
    }
  }
  return files;
}

}  // namespace testsupport
