/*
 * Checks three things about the process log: the exact text of a formatted line, clearing the log
 * file, and cutting the query from a URI before it is logged. The formatting and URI tests compare
 * plain return values. The file tests redirect standard error to a file named after the process
 * id, inside an exit-test child, and the parent then reads that file back. Each failed step in the
 * child has its own exit code, so the code tells which step failed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/std_streams.h"
#include "shared/log/process_log.h"

TEST(ProcessLog, LineFormat) {
  platform::LocalTime t{2025, 3, 7, 9, 5, 3, 7};
  struct Case { int level; const char* want; } cases[] = {
      {0, "[2025-03-07 09:05:03.007] [DEBUG] [main] abc\n"},
      {1, "[2025-03-07 09:05:03.007] [INFO] [main] abc\n"},
      {2, "[2025-03-07 09:05:03.007] [WARN] [main] abc\n"},
      {3, "[2025-03-07 09:05:03.007] [ERROR] [main] abc\n"},
      {7, "[2025-03-07 09:05:03.007] [ERROR] [main] abc\n"},
      {-1, "[2025-03-07 09:05:03.007] [ERROR] [main] abc\n"},
  };
  // A level outside 0 to 3 reads as ERROR, on both sides of the range: 7 and -1 give the same line
  // as 3.
  for (const auto& c : cases) EXPECT_EQ(format_log_line(t, c.level, "main", "abc"), c.want);
}

// These reopen standard error, so each runs in a child process.
TEST(ProcessLog, ClearEmptiesTheFileAndTheNextLineComesFirst) {
  std::string path = std::filesystem::temp_directory_path() / ("qlog-" + std::to_string(getpid()));
  EXPECT_EXIT(
      {
        if (!platform::reopen_stderr_append(path)) std::exit(2);
        log_init(true);
        log_line(1, "main", "first");
        log_raw_line("raw engine line");
        if (!clear_log_file()) std::exit(3);
        log_line(2, "main", "after");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.find("first"), std::string::npos);
  // The stamp "[2025-03-07 09:05:03.007]" is 25 characters long, so its closing bracket is at
  // index 24 only when nothing precedes the line.
  EXPECT_EQ(text.find("] [WARN] [main] after\n"), 24u);  // the first line of the file
  std::filesystem::remove(path);
}

TEST(ProcessLog, LoggingOffWritesNoRawLinesAndClearFailsOnNullDevice) {
  std::string path = std::filesystem::temp_directory_path() / ("qlog2-" + std::to_string(getpid()));
  EXPECT_EXIT(
      {
        if (!platform::reopen_stderr_append(path)) std::exit(2);
        log_init(false);
        log_raw_line("must not appear");
        if (log_enabled()) std::exit(3);
        platform::reopen_stderr_null();
        std::exit(clear_log_file() ? 4 : 0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "");
  std::filesystem::remove(path);
}

TEST(UriForLog, HidesTheQuery) {
  EXPECT_EQ(uri_for_log("https://cdn.example/t.flac?token=s3cr3t&sig=1"), "https://cdn.example/t.flac?...");
  EXPECT_EQ(uri_for_log("http://h/t.flac"), "http://h/t.flac");
}
