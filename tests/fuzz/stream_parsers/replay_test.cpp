// Runs the fuzz entry over seeds made from real files and over their damaged copies, so a
// normal build keeps the entry honest between fuzzing runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void feed(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

// Inputs the fuzzer once found faults with (run under the sanitizers to see them bite).
TEST(StreamParsersFuzzReplay, InputsThatOnceFailed) {
  const std::string found[] = {
      // a NaN float sample converted to an integer
      std::string("\xff\xff\xff\xff\xff\xff\xff\x7e\xff\xff\xff", 11),
      // a WAV whose bits per sample (27152) are wider than its 2-byte samples, announced as such
      std::string("\x00RIFF\x2c\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00"
                  "\x10\xb1\x02\x00\x04\x00\x10\x6a" "data\x08\x00\x00\x00\x11\x11\x11\x11\x11\x11\x11\x11", 53),
      // a DSF stream at 2 Hz, announced to the output as a 0 Hz track
      std::string("\x1b\x44\x53\x44\x20\x1c\x00\x00\x00\x00\x00\x00\x00\x1c\x20\x00\x01\x00\x60\x20"
                  "\x00\x01\x26\xd1\x00\x00\x00\x00\x00\x66\x6d\x74\x20\x34\x00\x00\x00\x00\x00\x00"
                  "\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x11\x2b\x00\x00\x02\x00\x00"
                  "\x00\x01\x00\x00\x00\x00\x80\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00"
                  "\x00\x64\x61\x74\x61\x0c\x20\x00\x00\xb6\xb6\xb5\xb5", 93),
  };
  for (const auto& f : found) feed(f);
}

TEST(StreamParsersFuzzReplay, RealAndDamagedInputs) {
  // Damage mostly the header, where the parsers make their decisions.
  const int files = testsupport::replay_made_seeds(ORVANE_SOURCE_DIR "/tests/fuzz/stream_parsers/make_seeds.sh",
                                                   {23, 200, 96}, feed);
  ASSERT_NE(files, -1) << "make_seeds.sh failed";
  EXPECT_GE(files, 25);
}
