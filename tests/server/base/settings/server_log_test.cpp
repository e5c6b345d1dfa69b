/*
 * Checks which levels let info and debug lines through, how a plug-in's line is filtered and
 * dated, and what reaches or leaves the log file behind stderr. Level and on/off switch are set
 * for the whole process by server_log_init, so level 1 with logging on is set again after the
 * tests that change them. The file tests use a temporary file: the fixture creates it and saves
 * the old stderr, each test points stderr at it, and TearDown undoes both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "platform/fs/files.h"
#include "platform/fs/std_streams.h"
#include "server/base/server_log.h"
#include "shared/log/process_log.h"

namespace {

TEST(ServerLogGates, FollowTheLevel) {
  const struct { int level; bool info, debug; } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
  for (const auto& c : cases) {
    server_log_init(c.level, true);
    EXPECT_EQ(log_info_on(), c.info) << c.level;
    EXPECT_EQ(log_debug_on(), c.debug) << c.level;
  }
  server_log_init(1, true);
}

// The level word counts only in a second bracket pair: with a time in front, [WARN] is written
// even at level 0, while a line that starts with [WARN] needs level 1 like plain text. A stamp
// that already has a date is kept.
TEST(PluginLogLines, FilterByWordAndAddTodaysDate) {
  const platform::LocalTime today{2026, 12, 21, 10, 0, 0, 0};
  const char* time_debug = "[10:11:12.345] [DEBUG] [scan] looking";
  const struct {
    const char* line;
    int level;
    const char* written;  // nullptr: dropped
  } cases[] = {
      {time_debug, 1, nullptr},
      {time_debug, 2, "[2026-12-21 10:11:12.345] [DEBUG] [scan] looking"},
      {"[10:11:12.345] [INFO] [p] up", 0, nullptr},
      {"[10:11:12.345] [WARN] [p] odd", 0, "[2026-12-21 10:11:12.345] [WARN] [p] odd"},
      {"[2026-12-20 09:00:00.000] [ERROR] [p] bad", 0, "[2026-12-20 09:00:00.000] [ERROR] [p] bad"},
      {"plain text without brackets", 0, nullptr},
      {"plain text without brackets", 1, "plain text without brackets"},
      {"[WARN] only one bracket pair", 0, nullptr},
      {"[WARN] only one bracket pair", 1, "[WARN] only one bracket pair"},
      {"[x] [warn] lower case is a normal line", 0, nullptr},
      {"ab", 1, "ab"},
  };
  for (const auto& c : cases) {
    auto got = plugin_log_text(c.line, c.level, today);
    SCOPED_TRACE(std::string(c.line) + " @" + std::to_string(c.level));
    if (!c.written) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.written);
    }
  }
}

// Points the process's stderr at a file for the length of a test.
class StderrToFile : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = ::dup(2);
    char tmpl[] = "/tmp/server-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    // Text still buffered has to go to the file before descriptor 2 is the old stderr again.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::filesystem::remove(path_);
    server_log_init(1, true);
  }
  std::string contents() {
    std::string s;
    platform::read_file(path_, s);
    return s;
  }
  int saved_ = -1;
  std::string path_;
};

TEST_F(StderrToFile, ClearEmptiesAndNextLineStartsTheFile) {
  ASSERT_TRUE(platform::reopen_stderr_append(path_));
  server_log_init(1, true);
  log_plugin_line("first plug-in line");
  log_line(kLogWarn, "library", "second");
  // Without text in the file beforehand, the empty file after the clear would prove nothing.
  ASSERT_NE(contents().find("first plug-in line\n"), std::string::npos);
  EXPECT_TRUE(server_clear_log_file());
  EXPECT_EQ(contents(), "");
  log_plugin_line("after clear");
  EXPECT_EQ(contents(), "after clear\n");
}

TEST_F(StderrToFile, NothingIsWrittenWithLoggingOffAndClearOnNullFails) {
  ASSERT_TRUE(platform::reopen_stderr_append(path_));
  // The switch wins over the level: at level 2 even a warning is not written.
  server_log_init(2, false);
  log_plugin_line("[WARN] [x] y");
  EXPECT_EQ(contents(), "");
  platform::reopen_stderr_null();
  EXPECT_FALSE(server_clear_log_file());
}

}  // namespace
