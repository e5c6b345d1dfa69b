// Hidden commands: exit codes, start failures, arguments that stay whole, the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "platform/services/command.h"
#include "shared/service/firewall.h"
#include "shared/service/service_host.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/eventually.h"

namespace {

// A command ended by a signal answers 128 plus the signal number, as shells do, so the shell that
// kills itself with signal 9 gives 137. An empty command line, a missing path and a name not found
// all give -1, which no exit status can be.
TEST(HiddenCommand, AnswersTheExitCodeOrMinusOneWhenItCannotStart) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
      {{"/nonexistent/tool"}, -1},
      {{"no-such-tool-anywhere"}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    std::string shown = c.argv.empty() ? "(empty)" : c.argv.back();
    EXPECT_EQ(run_hidden_command(c.argv), c.code) << shown;
  }
}

TEST(HiddenCommand, ArgumentsWithBlanksAndQuotesReachTheToolWhole) {
  testsupport::TempDir d;
  std::string dir = d.file("folder with blanks");
  std::filesystem::create_directory(dir);
  std::string tool = dir + "/count args";
  // The script writes its argument count and then each argument on a line of its own. A count of 3
  // proves that the blank did not split "a b", and the unchanged last argument proves that no
  // shell expanded it.
  testsupport::write_text(tool, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + d.file("got") + "'\n");
  ::chmod(tool.c_str(), 0755);

  EXPECT_EQ(run_hidden_command({tool, "a b", "\"quoted\"", "$(touch x);"}), 0);
  EXPECT_EQ(hosttest::lines_of(testsupport::read_text(d.file("got"))),
            (std::vector<std::string>{"3", "a b", "\"quoted\"", "$(touch x);"}));
}

TEST(HiddenCommand, ACommandStillRunningAtTheLimitReads259AndIsLeftRunning) {
  servicehost::scale_waits_for_tests(100);  // 30 s become 300 ms
  testsupport::TempDir d;
  const std::string mark = d.file("finished"), release = d.file("release");
  // It runs until the test lets it go, or for 20 s should the limit not hold.
  int rc = run_hidden_command({"/bin/sh", "-c", "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 400 ]; do sleep 0.05; "
                                                "i=$((i+1)); done; touch '" + mark + "'"});
  // The scale applies beyond this call, so it is put back before any check.
  servicehost::scale_waits_for_tests(1);

  EXPECT_EQ(rc, 259);
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the command was waited for";
  // The mark file can appear only if the shell is still alive to see this file, which proves that
  // the time limit did not end it.
  testsupport::write_text(release, "");
  EXPECT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(mark); }))
      << "the command was ended instead of left running";
}

TEST(HiddenCommand, OutputIsCapturedWhenAsked) {
  std::string out;
  EXPECT_EQ(platform::run_command({"/bin/sh", "-c", "echo active; exit 3"}, 5000, &out), 3);
  EXPECT_EQ(out, "active\n");
}

}  // namespace

// The last argument decides whether standard error joins the output, and the middle line shows
// that the order of writing is kept.
TEST(CapturedCommand, OutputAndErrorInOrderTimeOutEndsItStartFailureHasItsNumber) {
  platform::CapturedRun both =
      platform::run_captured({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 3"}, 5000, true);
  EXPECT_TRUE(both.started);
  EXPECT_FALSE(both.timed_out);
  EXPECT_EQ(both.exit_code, 3);
  EXPECT_EQ(both.output, "one\ntwo\nthree\n");

  testsupport::TempDir d;
  const std::string pid_file = d.file("pid");
  auto t0 = std::chrono::steady_clock::now();
  platform::CapturedRun hung = platform::run_captured(
      {"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; echo partial; exec sleep 30"}, 300, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.output, "partial\n");
  const int pid = std::stoi(testsupport::read_text(pid_file));
  // Signal 0 only tests whether the process exists. An ended but uncollected child would still
  // answer 0, so failure here shows that it was also waited for.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and collected

  platform::CapturedRun missing = platform::run_captured({"/nonexistent/lister"}, 1000, false);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, ENOENT);
}
