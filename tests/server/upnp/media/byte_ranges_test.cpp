/*
 * Checks how a Range header is turned into a plan for content of a known length: the whole
 * content, a list of byte ranges, or unsatisfiable.
 */
#include <gtest/gtest.h>

#include "server/upnp/byte_ranges.h"

namespace {

// ranges holds first and last positions, both inclusive, in the order the header gives them.
struct Case {
  const char* header;
  RangeAnswer answer;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

TEST(ByteRanges, HeaderAgainstALengthOf1000) {
  // Malformed headers are ignored and give the whole content. Ends past the content are cut to
  // 999, and a range starting beyond it is dropped if another can be served. A reversed range
  // spoils the entire header. Several ranges adding up to more than the content also give the
  // whole: 600 + 600 bytes does, 500 + 500 does not.
  const std::vector<Case> cases = {
      {"", RangeAnswer::kWhole, {}},
      {"items=0-5", RangeAnswer::kWhole, {}},
      {"bytes=", RangeAnswer::kWhole, {}},
      {"bytes=abc", RangeAnswer::kWhole, {}},
      {"bytes=1-2-3", RangeAnswer::kWhole, {}},
      {"bytes=0-99", RangeAnswer::kPartial, {{0, 99}}},
      {"Bytes= 0-99 , 200-", RangeAnswer::kPartial, {{0, 99}, {200, 999}}},
      {"bytes=990-2000", RangeAnswer::kPartial, {{990, 999}}},
      {"bytes=-10", RangeAnswer::kPartial, {{990, 999}}},
      {"bytes=-5000", RangeAnswer::kPartial, {{0, 999}}},
      {"bytes=0-99999999999999999999999", RangeAnswer::kPartial, {{0, 999}}},
      {"bytes=1000-1100", RangeAnswer::kUnsatisfiable, {}},
      {"bytes=2000-", RangeAnswer::kUnsatisfiable, {}},
      {"bytes=-0", RangeAnswer::kUnsatisfiable, {}},
      {"bytes=500-100", RangeAnswer::kUnsatisfiable, {}},
      {"bytes=0-5,500-100", RangeAnswer::kUnsatisfiable, {}},
      {"bytes=2000-3000,0-0", RangeAnswer::kPartial, {{0, 0}}},
      {"bytes=0-,0-", RangeAnswer::kWhole, {}},
      {"bytes=0-599,400-999", RangeAnswer::kWhole, {}},
      {"bytes=0-499,400-899", RangeAnswer::kPartial, {{0, 499}, {400, 899}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangePlan plan = plan_byte_ranges(c.header, 1000);
    EXPECT_EQ(plan.answer, c.answer);
    ASSERT_EQ(plan.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(plan.ranges[i].first, c.ranges[i].first);
      EXPECT_EQ(plan.ranges[i].last, c.ranges[i].second);
    }
  }
}

TEST(ByteRanges, TooManyRangesFallBackToTheWholeContent) {
  std::string header = "bytes=0-0";
  // Builds exactly kMaxByteRanges one-byte ranges, 0-0, 1-1 and so on, which is still allowed. The
  // one added after the loop exceeds the limit.
  for (size_t i = 1; i < kMaxByteRanges; ++i) header += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(plan_byte_ranges(header, 1000).answer, RangeAnswer::kPartial);
  header += ",999-999";
  EXPECT_EQ(plan_byte_ranges(header, 1000).answer, RangeAnswer::kWhole);
}

TEST(ByteRanges, PlannedBytes) {
  EXPECT_EQ(planned_bytes(plan_byte_ranges("", 1000), 1000), 1000u);
  EXPECT_EQ(planned_bytes(plan_byte_ranges("bytes=0-1048575", 1u << 21), 1u << 21), 1048576u);
  // Ten bytes from each end make 20. The sum counts content bytes alone, without multipart
  // headers.
  EXPECT_EQ(planned_bytes(plan_byte_ranges("bytes=0-9,-10", 1000), 1000), 20u);
}

}  // namespace
