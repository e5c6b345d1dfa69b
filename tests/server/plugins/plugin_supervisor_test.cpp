// The supervisor's rules on a fake clock and launcher, and the output line splitting.
#include <gtest/gtest.h>

#include <set>

#include "server/base/server_log.h"
#include "server/plugins/plugin_supervisor.h"
#include "shared/log/process_log.h"
#include "tests/support/captured_log.h"

namespace {

// The fake clock counts nanoseconds, and this turns the scripted seconds into them.
constexpr int64_t kSecond = 1'000'000'000;

// Runs the supervisor against a script of run lengths (seconds) and exit codes.
struct FakeSystem {
  std::vector<std::pair<int, unsigned>> runs;  // seconds, exit code
  int start_error = 0;                         // when set, every start fails with it
  // Moves only in sleep_ms and wait_exit below, so runs of 30 or 40 seconds take no real time.
  int64_t clock = 0;
  // The place in runs of the next exit to play.
  size_t next = 0;
  std::vector<int> sleeps;
  std::vector<std::vector<std::string>> starts;
  std::vector<std::string> tokens_seen;
  std::vector<bool> running_while_started;

  // The functions hold this object's address, so it must outlive the supervision; the record is
  // held by a shared pointer.
  plugins::SupervisorOps ops(const std::shared_ptr<plugins::Plugin>& p) {
    plugins::SupervisorOps o;
    o.now_ns = [this] { return clock; };
    o.sleep_ms = [this](int ms) {
      sleeps.push_back(ms);
      // Milliseconds to nanoseconds: a sleep of 3000 moves the clock by 3'000'000'000.
      clock += int64_t(ms) * 1'000'000;
    };
    uint16_t port = 40000;
    // The lambda keeps its own copy and counts it up, so the first start gets 40000 and the next
    // 40001.
    o.pick_port = [port]() mutable { return port++; };
    o.start = [this, p](const plugins::Plugin&, const std::vector<std::string>& args, int& fd) {
      starts.push_back(args);
      fd = -1;
      // A failed start is told as the negative error number; a good one returns a positive number,
      // 101 for the first.
      if (start_error) return -start_error;
      return 100 + static_cast<int>(starts.size());
    };
    o.wait_exit = [this, p](int) {
      // Taken while the process counts as alive, to show that the record said so during the run.
      running_while_started.push_back(p->processRunning.load());
      {
        std::lock_guard<std::mutex> lk(plugins::plugin_mutex());
        tokens_seen.push_back(p->token);
      }
      // Past the end of the script a run lasts no time and exits with 0.
      auto [secs, code] = next < runs.size() ? runs[next] : std::make_pair(0, 0u);
      ++next;
      clock += secs * kSecond;
      return code;
    };
    o.pump = [](int, const std::string&) {};
    return o;
  }
};

// The program need not exist, as starting it is faked. The data folder is real, and its static
// parent stays until the process ends.
std::shared_ptr<plugins::Plugin> tool() {
  static testsupport::TempDir data;
  auto p = std::make_shared<plugins::Plugin>();
  p->id = "tool";
  p->version = "1.0";
  p->exePath = "/opt/Plugins/tool/run";
  p->pluginFolder = "/opt/Plugins/tool";
  p->dataFolder = data.file("Plugins/tool");
  return p;
}

struct LogOn {
  LogOn() {
    log_init(true);
    server_log_init(1, true);
  }
};

// A run under 30 seconds is a quick failure and is followed by 3000 ms of waiting; a longer one
// sets the count back and costs 1000 ms. The fifth quick failure in a row ends it without another
// sleep, so five runs make four sleeps. In the second case four quick runs, one of 40 s and five
// more quick ones make ten runs and nine sleeps.
TEST(PluginSupervisor, RestartsWithTheBackOffAndGivesUpAfterFiveQuickFailures) {
  LogOn on;
  struct Case {
    const char* what;
    std::vector<std::pair<int, unsigned>> runs;
    std::vector<int> sleeps;
    size_t restarting_lines;
  } cases[] = {
      {"exits at once every time", {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, {3000, 3000, 3000, 3000}, 4},
      {"a long run resets the count",
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {40, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {29, 1}},
       {3000, 3000, 3000, 3000, 1000, 3000, 3000, 3000, 3000},
       9},
      {"exactly 30 s is not quick", {{30, 0}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}},
       {1000, 3000, 3000, 3000, 3000}, 5},
  };
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    auto p = tool();
    FakeSystem sys;
    sys.runs = c.runs;
    // Runs on this thread and returns only once the supervisor has given up, so the results can be
    // read without waiting.
    plugins::supervise_plugin(p, sys.ops(p));
    EXPECT_EQ(sys.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(p->state, plugins::kStateKeepsEnding) << c.what;
    EXPECT_FALSE(p->processRunning.load()) << c.what;
    EXPECT_EQ(log.count(" - restarting it"), c.restarting_lines) << c.what;
    EXPECT_EQ(log.count(" - five quick failures in a row, not restarting it"), 1u) << c.what;
    // Every start has a port and token of its own, and the record showed it running.
    std::set<std::string> tokens(sys.tokens_seen.begin(), sys.tokens_seen.end());
    // A set drops duplicates, so equal sizes mean that no token came twice.
    EXPECT_EQ(tokens.size(), sys.tokens_seen.size()) << c.what;
    for (const auto& t : sys.tokens_seen) EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const auto& t : sys.tokens_seen) EXPECT_EQ(t.size(), 32u);
    for (bool r : sys.running_while_started) EXPECT_TRUE(r) << c.what;
    ASSERT_GE(sys.starts.size(), 2u);
    // Index 2 is the value after "--port".
    EXPECT_NE(sys.starts[0][2], sys.starts[1][2]) << c.what;  // a new port
  }
}

TEST(PluginSupervisor, ArgumentsAndExitCodeLines) {
  LogOn on;
  testsupport::CapturedLog log;
  auto p = tool();
  FakeSystem sys;
  // The first code does not fit a signed 32-bit number and would print as -1073741819 there, so
  // the log line below shows that it stays unsigned all the way.
  sys.runs = {{0, 3221225477u}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  plugins::supervise_plugin(p, sys.ops(p));
  ASSERT_FALSE(sys.starts.empty());
  const auto& a = sys.starts[0];
  // The program and four pairs of option and value.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "/opt/Plugins/tool/run");
  EXPECT_EQ(a[1], "--port");
  EXPECT_EQ(a[2], "40000");
  EXPECT_EQ(a[3], "--server-port");
  EXPECT_EQ(a[5], "--token");
  // The token on the command line has to be the one in the record during that run, or the
  // plug-in's calls to the API would be refused.
  EXPECT_EQ(a[6], sys.tokens_seen[0]);
  EXPECT_EQ(a[7], "--data");
  EXPECT_EQ(a[8], p->dataFolder);
  EXPECT_EQ(log.count("tool ended (exit code 3221225477) - restarting it"), 1u) << log.text();
  // Once only, since the later starts use 40001 and up.
  EXPECT_EQ(log.count("tool 1.0 started on 127.0.0.1:40000"), 1u) << log.text();
}

// An error from the start itself is not retried: one start, no sleep, and the error number goes
// into both the state and the log.
TEST(PluginSupervisor, AProgramThatCannotStartFailsForGood) {
  LogOn on;
  testsupport::CapturedLog log;
  auto p = tool();
  FakeSystem sys;
  sys.start_error = 8;  // ENOEXEC: not a program
  plugins::supervise_plugin(p, sys.ops(p));
  EXPECT_EQ(sys.starts.size(), 1u);
  EXPECT_TRUE(sys.sleeps.empty());
  EXPECT_EQ(p->state, "failed: could not start /opt/Plugins/tool/run (error 8)");
  EXPECT_EQ(log.count("[ERROR] [plugins] tool: failed: could not start /opt/Plugins/tool/run (error 8)"), 1u)
      << log.text();
}

// Line ends may be split over chunks: "d\r" and "\n" still give "d". Empty lines are dropped. A
// line that reaches kMaxPendingLine without an end is handed over as it is, so the "y" after it
// becomes a line of its own.
TEST(PluginOutput, SplitsLinesAsTheyCome) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"abc\r\ndef"}, {"abc", "def"}},
      {{"ab", "c\n", "\n", "\r\n", "d\r", "\n"}, {"abc", "d"}},
      {{"a\r\rb\n"}, {"a\r\rb"}},  // only one CR before the LF goes
      {{"tail without end"}, {"tail without end"}},
      {{std::string(plugins::kMaxPendingLine, 'x'), "y\n"}, {std::string(plugins::kMaxPendingLine, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    plugins::OutputLines splitter;
    std::vector<std::string> got;
    auto keep = [&](const std::string& l) { got.push_back(l); };
    for (const auto& chunk : c.chunks) splitter.feed(chunk.data(), chunk.size(), keep);
    // Hands over what came without a line end, such as "def" in the first case.
    splitter.finish(keep);
    EXPECT_EQ(got, c.lines);
  }
}

// Past the second's share lines are dropped and counted; the count is told once, with
// the first line of the next second, and what is left untold at the end is handed over.
TEST(PluginOutput, RateLetsAShareOfEachSecondThroughAndCountsTheRest) {
  plugins::OutputRate rate;
  size_t told = 0;
  size_t admitted = 0;
  // A thousand lines of 10 bytes, one nanosecond apart, all within the same second.
  for (size_t i = 0; i < 1000; ++i) admitted += rate.admit(10, 5'000'000 + static_cast<int64_t>(i), told) ? 1 : 0;
  EXPECT_EQ(admitted, plugins::kMaxOutputLinesPerSecond);
  EXPECT_EQ(told, 0u);
  // Exactly one second after the first line at 5'000'000.
  EXPECT_TRUE(rate.admit(10, 1'005'000'000, told));  // the next second
  // With a share of 300 lines, 700 are told here, and the next call is back at 0.
  EXPECT_EQ(told, 1000 - plugins::kMaxOutputLinesPerSecond);
  EXPECT_TRUE(rate.admit(10, 1'005'000'001, told));
  EXPECT_EQ(told, 0u);

  // Long lines run out of the byte share first.
  const size_t line = plugins::kMaxOutputBytesPerSecond / 4;
  admitted = 0;
  // Each line takes a quarter of the byte share, so four fill it exactly and the other six are
  // dropped, far below the limit on lines.
  for (int i = 0; i < 10; ++i) admitted += rate.admit(line, 3'000'000'000 + i, told) ? 1 : 0;
  EXPECT_EQ(admitted, 4u);
  EXPECT_EQ(rate.take_dropped(), 6u);
  // Taking the count also clears it, so the same lines are not reported twice.
  EXPECT_EQ(rate.take_dropped(), 0u);
  EXPECT_EQ(plugins::dropped_output_line("flood", 6),
            "flood: 6 lines of its output dropped (more than 300 lines or 128 KiB a second)");
}

}  // namespace
