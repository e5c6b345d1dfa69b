// Runs the fuzz entry over seeds made from real files and over their damaged copies, so a
// normal build keeps the entry honest between fuzzing runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Inputs the fuzzer once found faults with (run under the sanitizers to see them bite).
TEST(Mp4AlacFuzzReplay, InputsThatOnceFailed) {
  const std::string found[] = {
      // an ALAC element whose last field ends inside the packet's zero slack
      std::string("\x01\x00\x00\x10\x00\x00\x10\x28\x0a\x0e\x02\x00\x00\x00\x00\x40\x04\x00\x15\x88"
                  "\x80\x00\x00\xac\x44\x06\x24\x20\x00\x00\x00\x00\x20\x66\x74\x00\x00\x00\x02\x0f"
                  "\x0c\x01\x66\x00\x51\xff\xab\xff\x7f\xff\xc2\x00\x60\x0f\x08", 55),
      // an ALAC predictor whose adaptation step overflows 32 bits on large sample differences
      std::string("\x01\x00\x00\x10\x00\x00\x20\x00\x0a\x0e\x02\x10\x52\x00\x00\x00\x00\x01\x00\x00"
                  "\x00\x00\x00\x00\x00\x13\x07\x00\x00\x00\x2e\x00\x01\x8e\x01\x01\xff\x01\xd3\xff"
                  "\xff\x00\x01\xff\x01\x00\x03\xbf\x2e\x00\x61\x60\x00\x01\x79\xd3\x00\x00\x00\x00"
                  "\x6d\x6f\x6f\x76\x79\xd3\x01\xd3\xff\xff\x00\x01\xff\x01", 74),
  };
  for (const auto& f : found) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(f.data()), f.size());
}

TEST(Mp4AlacFuzzReplay, RealAndDamagedInputs) {
  const int files = testsupport::replay_made_seeds(
      ORVANE_SOURCE_DIR "/tests/fuzz/mp4_alac/make_seeds.sh", {11, 300},
      [](const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); });
  ASSERT_NE(files, -1) << "make_seeds.sh failed";
  EXPECT_GE(files, 4);
}
