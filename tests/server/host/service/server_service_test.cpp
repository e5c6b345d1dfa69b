// The media server's service roles, hosting and core pinning: where they differ from
// the renderer's (controls, repeated stops, wait hints, texts, unit).
#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <cstring>

#include "platform/cpu/cpu_placement.h"
#include "platform/fs/std_streams.h"
#include "platform/paths/program_paths.h"
#include "server/base/server_log.h"
#include "server/host/server_network_wait.h"
#include "server/host/server_service.h"
#include "shared/log/process_log.h"
#include "shared/service/service_host.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/env_skip.h"

namespace {

using Calls = std::vector<std::string>;

TEST(ServerService, InstallWritesItsOwnUnitAndTexts) {
  hosttest::StubTools tools;
  tools.add_systemctl();
  tools.states("active\n");
  std::filesystem::create_directory(tools.file("units"));
  hosttest::ScopedEnv units("ORVANE_UNIT_DIR", tools.file("units"));
  hosttest::ScopedEnv data("ProgramData", tools.file("data"));
  // The scale applies to the whole process, so it is set back to 1 right after the install, before
  // any check that could leave the test.
  servicehost::scale_waits_for_tests(100);
  int rc = 0;
  std::string out = hosttest::capture_stdout([&] { rc = servicehost::install(server_service()); });
  servicehost::scale_waits_for_tests(1);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "Service \"Orvane Lumetra Media Server\" installed (Automatic, runs as Local System).\n"
            "Firewall rule: could not be added - allow vestamar on the local network by hand.\n"
            "Service started.\n");
  std::string unit = testsupport::read_text(tools.file("units/Vestamar.service"));
  // Each text is searched with a line break on both sides, so it must be a whole line:
  // RestartSec=20 would not pass for RestartSec=2.
  for (const char* line : {"Description=Orvane Lumetra Media Server", "After=network-online.target",
                           "Environment=ORVANE_SERVICE_NAME=Vestamar", "Restart=on-failure",
                           "RestartSec=2"})
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << unit;
  EXPECT_NE(unit.find("Set up at http://<this PC>:9400/setup"), std::string::npos);
}

// Runs the service in a child process, since a stop ends the process itself. The parent sees what
// happened through the exit code, the notify socket, the log file and a marker file.
class HostedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.add_systemctl();
    ASSERT_TRUE(notify.bound());
  }

  // Returns the child's exit code. 40 and 41 mean that run_dispatcher came back, so an expected 0
  // or 1 also proves that the process ended on the service's own path.
  int run_service(int log_level, const std::function<int()>& run) {
    return hosttest::run_in_child([&] {
      ::setenv("NOTIFY_SOCKET", tools.file("notify").c_str(), 1);
      ::setenv("ORVANE_SERVICE_NAME", "Vestamar", 1);
      // The log goes to stderr, so this comes before the log is started; log_texts reads the same
      // file from the parent.
      platform::reopen_stderr_append(tools.file("log"));
      log_init(true);
      server_log_init(log_level, true);
      // Leaves a file because a variable set in the child would not be seen by the parent.
      std::string mark = tools.file("byebye");
      set_server_byebye([mark] { testsupport::write_text(mark, "sent"); });
      return servicehost::run_dispatcher(server_service(), run) ? 40 : 41;
    });
  }
  Calls reports() { return notify.reports(); }
  Calls log_texts() { return hosttest::service_log_texts(tools.file("log")); }
  bool byebye_sent() { return std::filesystem::exists(tools.file("byebye")); }

  // Must stay declared before notify, whose initializer already asks tools for a path.
  hosttest::StubTools tools;
  hosttest::NotifySocket notify{tools.file("notify")};
};

// The time hints are in microseconds: 30 s for starting and 5 s for stopping.
const char kStartPending[] = "STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000";
const char kStopPending[] = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=5000000";
const char kStopped[] = "STOPPING=1\nSTATUS=stopped";

TEST_F(HostedServer, EveryStopRequestStartsAStopAndTheProcessEndsWithZero) {
  int rc = run_service(1, [] {
    // Not accepted here, and answered without acting.
    if (servicehost::handle_control(server_service(), platform::kServiceControlPreshutdown) != 120u) return 5;
    if (servicehost::handle_control(server_service(), platform::kServiceControlInterrogate) != 0u) return 6;
    // Two stop requests in a row: both must reach the log, in this order, and the sleeping run
    // function must not keep the process from ending with 0.
    servicehost::handle_control(server_service(), platform::kServiceControlShutdown);
    servicehost::handle_control(server_service(), platform::kServiceControlStop);
    ::sleep(10);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(byebye_sent());
  Calls logged = log_texts();
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(Calls(logged.begin(), logged.begin() + 2),
            (Calls{"the system is shutting down", "stop requested"}));
  EXPECT_EQ(logged[2], "service stopped");
  Calls r = reports();
  // The size is asserted because the entries are indexed next. Only the first two reports are
  // compared; what follows the first stop report is left open.
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0], kStartPending);
  EXPECT_EQ(r[1], kStopPending);
}

// Without a systemd-run stub the helper cannot be started. The process then ends with 1 and sends
// no stopped report, which the unit's Restart=on-failure answers with a restart. With the stub in
// place it ends with 0 and reports stopped, and level 1 lets the info lines through.
TEST_F(HostedServer, InfoLinesFollowTheLogLevelAndAFailedRestartEndsWithOne) {
  // Level 0 keeps warnings and errors only.
  int rc = run_service(0, []() -> int { servicehost::restart_service(server_service()); });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(byebye_sent());
  EXPECT_EQ(log_texts(),
            (Calls{"could not start the restart helper (error 2) - systemd will restart the service"}));
  EXPECT_EQ(reports(), (Calls{kStartPending, kStopPending}));

  tools.add("systemd-run");
  // The log is opened for appending, so the first run's line would otherwise still be there.
  std::filesystem::remove(tools.file("log"));
  rc = run_service(1, []() -> int { servicehost::restart_service(server_service()); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log_texts(), (Calls{"restarting the service with the new settings", "service stopped"}));
  EXPECT_EQ(reports(), (Calls{kStartPending, kStopPending, kStopped}));
  ASSERT_EQ(tools.calls("systemd-run").size(), 1u);
  EXPECT_NE(tools.calls("systemd-run")[0].find("--unit=Vestamar-restart-"), std::string::npos);
}

// An id of 0 means no pinning, with the reason in the out parameter. With 4 processors the valid
// indexes are 0 to 3, so index 4 is not found, and a count of 0 has its own reason, apart from the
// wrong counts 2 and 8.
TEST(ServerPinning, OnlyAFourProcessorPcIsPinned) {
  struct Case {
    int count, cpu;
    uint32_t id;
    const char* reason;
  } cases[] = {
      {4, 1, 257, nullptr},
      {8, 1, 0, "this PC does not have exactly 4 logical processors"},
      {2, 1, 0, "this PC does not have exactly 4 logical processors"},
      {4, 4, 0, "core not found"},
      {0, 1, 0, "no CPU information"},
  };
  for (const auto& c : cases) {
    const char* reason = nullptr;
    EXPECT_EQ(core_cpu_set_for(c.count, c.cpu, reason), c.id) << c.count << "/" << c.cpu;
    if (c.reason) {
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

TEST(ServerPinning, UnpinLetsAStartedProcessRunEverywhereAgain) {
  // With one processor the pinned and the full mask would be the same, and the test would prove
  // nothing.
  if (platform::logical_processor_count() < 2) ORVANE_SKIP_WITHOUT("needs two processors");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    platform::place_process_on_cpu(0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::sleep(5);
    ::_exit(0);
  }
  char c;
  // The child writes its byte after pinning itself, so this read keeps the parent from looking at
  // the mask too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(child, sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(unpin_process(child));
  ASSERT_EQ(::sched_getaffinity(child, sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), platform::logical_processor_count());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
