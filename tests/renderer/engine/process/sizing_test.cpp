// Buffer sizing from free memory and the volume gain.
#include <gtest/gtest.h>

#include "platform/memory/memory.h"
#include "renderer/engine/engine_process.h"

namespace {

struct SizingCase {
  const char* name;
  uint64_t installed, free;
  int32_t stream, output;
  EngineStartInfo expected;
};

TEST(BufferSizing, FromInstalledFreeAndConfigured) {
  const SizingCase cases[] = {
      // reserve 2098, budget 902, ratio 0.4404296875; 2 x 225 + 451 = 901 fits.
      {"8 GiB, 3000 free", 8192, 3000, 512, 1024, {8192, 3000, 902, 2048, 225, 451, 1}},
      // reserve 1074 exceeds free: the minimums, and even they do not fit.
      {"4 GiB, 600 free", 4096, 600, 512, 1024, {4096, 600, 0, 2048, 32, 32, 3}},
      {"plenty free", 32768, 20000, 512, 1024, {32768, 20000, 11758, 2048, 512, 1024, 0}},
      {"zero in the ini is the default", 32768, 20000, 0, 0, {32768, 20000, 11758, 2048, 512, 1024, 0}},
      {"negative is the default", 32768, 20000, -5, -1, {32768, 20000, 11758, 2048, 512, 1024, 0}},
      // A small configured size is its own minimum.
      {"small sizes under pressure", 4096, 600, 16, 1024, {4096, 600, 0, 1056, 16, 32, 3}},
      {"exactly the budget", 4096, 3122, 512, 1024, {4096, 3122, 2048, 2048, 512, 1024, 0}},
      // Memory could not be read: the configured sizes stand.
      {"no memory figures", 0, 0, 512, 1024, {0, 0, 0, 2048, 512, 1024, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSizing s = size_engine_buffers(c.installed, c.free, c.stream, c.output);
    EXPECT_EQ(c.expected, s.info);
    EXPECT_EQ(s.info.streamMb, s.historyMb);
    EXPECT_EQ(c.installed / 4 + 50, s.reserveMb);
  }
}

TEST(BufferSizing, MemoryFiguresFromMeminfo) {
  platform::MemoryStatus st = platform::parse_meminfo(
      "MemTotal:        8388608 kB\nMemFree:          100000 kB\nMemAvailable:    3072000 kB\n");
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(8192u, st.total_bytes / 1048576);
  EXPECT_EQ(3000u, st.available_bytes / 1048576);
  // Without MemAvailable the figures are unknown, not a guess.
  EXPECT_FALSE(platform::parse_meminfo("MemTotal: 8388608 kB\n").ok);
}

TEST(BufferSizing, SettingsCarryTheSizesAndLogGate) {
  Config cfg;
  cfg.outputDevice = "wdmks:USB DAC";
  cfg.logFile = "";
  cfg.engineLogLevel = 2;
  BufferSizing s = size_engine_buffers(8192, 3000, 512, 1024);
  std::string probe = "/data/Quenrick.probe";
  EngineSettings es = engine_settings_from(cfg, s, probe);
  EXPECT_STREQ("wdmks:USB DAC", es.device);
  EXPECT_EQ(225, es.stream_mb);
  EXPECT_EQ(451, es.output_mb);
  EXPECT_EQ(225, es.history_mb);
  EXPECT_EQ(-1, es.log_level);  // no log file: the engine writes nothing
  cfg.logFile = "Quenrick.log";
  EXPECT_EQ(2, engine_settings_from(cfg, s, probe).log_level);
}

TEST(VolumeGain, HalfDecibelSteps) {
  struct { int32_t volume; bool muted; uint32_t gain; } cases[] = {
      {100, false, 65536}, {150, false, 65536}, {99, false, 61869}, {50, false, 3685},
      {1, false, 219},     {0, false, 0},       {-3, false, 0},     {100, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.gain, volume_gain(c.volume, c.muted)) << c.volume << (c.muted ? " muted" : "");
}

}  // namespace
