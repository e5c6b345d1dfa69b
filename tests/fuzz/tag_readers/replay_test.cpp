// The fuzz entry over damaged copies of the tag fixtures (cut short, bytes changed), so
// that every build runs a bounded share of what the fuzzer does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string fixture_dir() { return std::string(ORVANE_BIN_DIR) + "/../fixtures/server-tags"; }

std::vector<std::string> load_seeds() {
  std::string cmd = "bash '" + std::string(ORVANE_SOURCE_DIR) + "/tests/server/library/tags/make_fixtures.sh' '" +
                    fixture_dir() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(fixture_dir())) {
    std::string ext = e.path().extension().string();
    if (ext != ".flac" && ext != ".mp3" && ext != ".m4a" && ext != ".wav" && ext != ".aiff") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Headers and tags sit at the start (and the end, for ID3v1); keep the runs short.
    if (bytes.size() > 65536) bytes = bytes.substr(0, 32768) + bytes.substr(bytes.size() - 4096);
    seeds.push_back(bytes);
  }
  return seeds;
}

TEST(TagReaderFuzzReplay, DamagedFilesNeverCrash) {
  auto seeds = load_seeds();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(12345);
  int runs = 0;
  for (const auto& seed : seeds) {
    for (uint8_t type = 0; type < 8; ++type) {
      for (int round = 0; round < 150; ++round) {
        std::string input = std::string(1, static_cast<char>(type | ((rng() % 32) << 3))) + seed;
        if (round % 4 == 0) input.resize(1 + rng() % seed.size());
        int flips = 1 + rng() % 16;
        for (int k = 0; k < flips && input.size() > 1; ++k) {
          size_t at = 1 + rng() % (input.size() - 1);
          // Prefer the values that make sizes lie: all ones, high bits, zero.
          const uint8_t values[] = {0xFF, 0x80, 0x7F, 0x00, static_cast<uint8_t>(rng())};
          input[at] = static_cast<char>(values[rng() % 5]);
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 1000);
}

}  // namespace
