/*
 * Checks the text file in which probed device capabilities are kept, one line per device with
 * tab-separated fields: name, back-end letter, rates, bit depths and format table. Most tests
 * write the file by hand or through probe_cache_write, then compare what probe_cache_read returns
 * or the exact text left behind. The cache's path is global state, so the fixture points it into a
 * temporary directory before each test and clears it afterwards. The last test goes through
 * sink_load_capabilities, which uses the cache on behalf of the sink.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "renderer/audio/output/probe_cache.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// The arrays are zero-terminated, which leaves room for 19 rates and 3 bit depths.
struct Lists {
  uint32_t rates[20] = {};
  uint32_t bits[4] = {};
  FormatSupportTable table{};
};

// SetUp only sets the path and creates no file, so a test can check that nothing was written.
// TearDown clears the path while the directory, a member, still exists.
class ProbeCache : public ::testing::Test {
 protected:
  void SetUp() override { probe_cache_set_path(dir.file("Quenrick.probe").c_str()); }
  void TearDown() override { probe_cache_set_path(nullptr); }
  std::string text() { return testsupport::read_text(dir.file("Quenrick.probe")); }
  void put(const std::string& t) { testsupport::write_text(dir.file("Quenrick.probe"), t); }
  TempDir dir;
};

// Rates keep the order they were given in. A table row is written as rate:bits:packed:padded, so
// 44100:24:0:1 means 24 bits accepted only in the padded container.
TEST_F(ProbeCache, WrittenLineReadsBack) {
  Lists in;
  const uint32_t rates[] = {192000, 96000, 48000, 44100};
  std::copy(std::begin(rates), std::end(rates), in.rates);
  in.bits[0] = 16, in.bits[1] = 24, in.bits[2] = 32;
  in.table.count = 2;
  in.table.rate[0] = 44100, in.table.valid_bits[0] = 16, in.table.packed_ok[0] = 1;
  in.table.rate[1] = 44100, in.table.valid_bits[1] = 24, in.table.padded_ok[1] = 1;
  probe_cache_write("Speakers (USB DAC)", 'w', in.rates, in.bits, &in.table);
  EXPECT_EQ(text(), "Speakers (USB DAC)\tw\t192000,96000,48000,44100\t16,24,32\t"
                    "44100:16:1:0;44100:24:0:1\n");
  Lists out;
  ASSERT_TRUE(probe_cache_read("Speakers (USB DAC)", 'w', out.rates, out.bits, &out.table));
  EXPECT_EQ(std::vector<uint32_t>(out.rates, out.rates + 5),
            (std::vector<uint32_t>{192000, 96000, 48000, 44100, 0}));
  EXPECT_EQ(out.bits[2], 32u);
  ASSERT_EQ(out.table.count, 2);
  EXPECT_EQ(out.table.padded_ok[1], 1);
  EXPECT_EQ(out.table.packed_ok[1], 0);
  // Names compare exactly.
  EXPECT_FALSE(probe_cache_read("speakers (USB DAC)", 'w', out.rates, out.bits, &out.table));
}

// A line counts only for the back end that wrote it. Writing for 'w' still removes the device's
// 'k' line, so a device has one line at a time, and the new one goes to the end after the
// untouched lines of other devices.
TEST_F(ProbeCache, OtherBackEndsLineIsIgnoredThenReplaced) {
  put("DAC\tk\t96000\t24\t96000:24:1:1\r\nOther\tw\t44100\t16\t\n");
  Lists l;
  EXPECT_FALSE(probe_cache_read("DAC", 'w', l.rates, l.bits, &l.table));
  ASSERT_TRUE(probe_cache_read("DAC", 'k', l.rates, l.bits, &l.table));
  EXPECT_EQ(l.rates[0], 96000u);
  EXPECT_EQ(l.table.count, 1);  // the "\r" is not part of the line
  l.rates[0] = 48000, l.rates[1] = 0;
  probe_cache_write("DAC", 'w', l.rates, l.bits, &l.table);
  EXPECT_EQ(text(), "Other\tw\t44100\t16\t\nDAC\tw\t48000\t24\t96000:24:1:1\n");
}

// A matching name and back end are not enough: the search goes on past a line without rates.
TEST_F(ProbeCache, EmptyRateFieldIsNoHitButALaterLineCanBe) {
  put("DAC\tw\t\t16\t\nDAC\tw\t44100\t16\t\n");
  Lists l;
  ASSERT_TRUE(probe_cache_read("DAC", 'w', l.rates, l.bits, &l.table));
  EXPECT_EQ(l.rates[0], 44100u);
}

// Each list is longer than the reader keeps: 20 rates are cut to 19, four depths to three and 40
// table rows to 36. The flag 7 is stored as 1.
TEST_F(ProbeCache, ReaderLimitsAndFlagNormalising) {
  std::string rates;
  for (int i = 1; i <= 20; ++i) rates += (i > 1 ? "," : "") + std::to_string(i * 1000);
  std::string table;
  for (int i = 0; i < 40; ++i) table += (i ? ";" : "") + std::to_string(44100 + i) + ":16:7:0";
  put("DAC\tw\t" + rates + "\t16,24,32,8\t" + table + "\n");
  Lists l;
  ASSERT_TRUE(probe_cache_read("DAC", 'w', l.rates, l.bits, &l.table));
  EXPECT_EQ(l.rates[18], 19000u);
  EXPECT_EQ(l.rates[19], 0u);  // nineteen of twenty
  EXPECT_EQ(l.bits[2], 32u);
  EXPECT_EQ(l.bits[3], 0u);
  EXPECT_EQ(l.table.count, 36);
  EXPECT_EQ(l.table.packed_ok[0], 1);

  // A malformed row ends the table, so the valid row after it is lost, but the line is still a hit
  // with the one row before it.
  put("DAC\tw\t44100\t16\t44100:16:1:1;bad;48000:16:1:1\n");
  ASSERT_TRUE(probe_cache_read("DAC", 'w', l.rates, l.bits, &l.table));
  EXPECT_EQ(l.table.count, 1);
}

// The file is one byte over the limit and begins with a line that would otherwise match, so the
// miss comes from the size alone. The next write starts afresh instead of carrying the old content
// over.
TEST_F(ProbeCache, OversizedFileIsIgnoredAndTheNextWriteKeepsOnlyItsLine) {
  std::string big = "DAC\tw\t44100\t16\t\n";
  big += std::string(kProbeCacheMaxBytes + 1 - big.size(), 'x');
  put(big);
  Lists l;
  EXPECT_FALSE(probe_cache_read("DAC", 'w', l.rates, l.bits, &l.table));
  l.rates[0] = 48000;
  probe_cache_write("New", 'w', l.rates, l.bits, &l.table);
  EXPECT_EQ(text(), "New\tw\t48000\t\t\n");
}

// A tab or line break in the name would split the line into false fields or a second entry, so
// such names are turned away. An empty path switches writing off. The file's absence is checked
// after each group, as an earlier write would hide a later one.
TEST_F(ProbeCache, NothingWrittenWithoutPathRatesOrASingleLineName) {
  Lists l;
  probe_cache_write("DAC", 'w', l.rates, l.bits, &l.table);  // first rate 0
  EXPECT_FALSE(std::filesystem::exists(dir.file("Quenrick.probe")));
  l.rates[0] = 44100;
  probe_cache_write("DAC\nOther\tw\t8000", 'w', l.rates, l.bits, &l.table);
  probe_cache_write("Tab\tDAC", 'w', l.rates, l.bits, &l.table);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Quenrick.probe")));
  probe_cache_set_path("");
  probe_cache_write("DAC", 'w', l.rates, l.bits, &l.table);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Quenrick.probe")));
}

// The ready flag follows the latest load: true after the cache hit, false after "default". With
// preset rates the load succeeds although the cached line lists other rates, and the caller's
// 48000 is kept.
TEST_F(ProbeCache, LoadCapabilitiesPrefersTheCacheAndLeavesItAloneWithPresetRates) {
  put("Cached DAC\tw\t96000,44100\t24\t96000:24:1:1\n");
  Lists l;
  ASSERT_TRUE(sink_load_capabilities("Cached DAC", l.rates, l.bits, false));
  EXPECT_TRUE(sink_device_ready());
  EXPECT_EQ(l.rates[0], 96000u);
  // No DAC configured: not ready.
  EXPECT_FALSE(sink_load_capabilities("default", l.rates, l.bits, false));
  EXPECT_FALSE(sink_device_ready());
  // A preset list stands as it is; the cache is neither read nor written.
  const std::string before = text();
  Lists p;
  p.rates[0] = 48000;
  EXPECT_TRUE(sink_load_capabilities("Cached DAC", p.rates, p.bits, true));
  EXPECT_EQ(p.rates[0], 48000u);
  EXPECT_EQ(text(), before);
}

}  // namespace
