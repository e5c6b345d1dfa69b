// The rate-cap list the output's start hands the sink when a cap is set.
#include "renderer/audio/output/output_start.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(RateCap, ListBelowTheCap) {
  uint32_t list[kRateCapEntries];
  EXPECT_FALSE(build_rate_cap_list(0, list));
  for (uint32_t r : list) EXPECT_EQ(0u, r);

  ASSERT_TRUE(build_rate_cap_list(96000, list));
  const uint32_t from_96k[] = {96000, 88200, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  0};
  for (size_t i = 0; i < std::size(from_96k); ++i) EXPECT_EQ(from_96k[i], list[i]) << i;

  // A cap that is not a standard rate leads; the standard rates follow.
  ASSERT_TRUE(build_rate_cap_list(100000, list));
  EXPECT_EQ(100000u, list[0]);
  EXPECT_EQ(96000u, list[1]);

  // Above every standard rate: 19 entries in all, the last slot stays zero.
  ASSERT_TRUE(build_rate_cap_list(3000000, list));
  EXPECT_EQ(3000000u, list[0]);
  EXPECT_EQ(1536000u, list[1]);
  EXPECT_EQ(11025u, list[18]);
  EXPECT_EQ(0u, list[19]);
}

}  // namespace
