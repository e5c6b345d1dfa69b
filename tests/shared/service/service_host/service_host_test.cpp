// The renderer's service roles and hosting against a stand-in service manager: install,
// removal, the restart helper, the stop sequence and the restart through a helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/fs/std_streams.h"
#include "platform/paths/program_paths.h"
#include "renderer/host/service_host.h"
#include "shared/log/process_log.h"
#include "shared/service/service_host.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"

namespace {

using hosttest::capture_stdout;
using Calls = std::vector<std::string>;

const char kInstalled[] =
    "Service \"Orvane Lumetra Network Renderer\" installed (Automatic, runs as Local System).\n";
const char kNoRule[] =
    "Firewall rule: could not be added - allow quenrick on the local network by hand.\n";
const char kStarted[] = "Service started.\n";

class ServiceRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    servicehost::scale_waits_for_tests(100);
    servicehost::count_wait_time_in_pauses_for_tests(true);
    std::filesystem::create_directory(units);
    // A ProgramData that is not there would make the test program's folder the data folder.
    std::filesystem::create_directory(tools.file("data"));
    tools.add_systemctl();
  }
  void TearDown() override {
    servicehost::scale_waits_for_tests(1);
    servicehost::count_wait_time_in_pauses_for_tests(false);
  }

  std::string unit_path() const { return units + "/Quenrick.service"; }
  int install(std::string& out) {
    int rc = 0;
    out = capture_stdout([&] { rc = servicehost::install(renderer_service()); });
    return rc;
  }

  hosttest::StubTools tools;
  std::string units = tools.file("units");
  hosttest::ScopedEnv unit_env{"ORVANE_UNIT_DIR", units};
  hosttest::ScopedEnv data_env{"ProgramData", tools.file("data")};
};

TEST_F(ServiceRoles, InstallWritesAnEnabledUnitAndStartsIt) {
  tools.states("activating\nactive\n");
  std::string out;
  EXPECT_EQ(install(out), 0);
  EXPECT_EQ(out, std::string(kInstalled) + kNoRule + kStarted);
  EXPECT_EQ(tools.changes("systemctl"),
            (Calls{"daemon-reload", "enable Quenrick.service", "start --no-block Quenrick.service"}));

  std::string unit = testsupport::read_text(unit_path());
  for (const std::string& line :
       {std::string("Description=Orvane Lumetra Network Renderer"),
        std::string("After=network-online.target sound.target"), std::string("Type=notify"),
        "ExecStart=\"" + platform::program_file_path() + "\"",
        std::string("Environment=ORVANE_SERVICE_NAME=Quenrick"), std::string("Restart=on-failure"),
        std::string("RestartSec=2"), std::string("TimeoutStopSec=60"),
        std::string("WantedBy=multi-user.target")})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  EXPECT_NE(unit.find("Set up at http://<this PC>:8300/renderer/setup"), std::string::npos);
}

// The manager answering at once or slowly: the install waits for the same answers.
TEST_F(ServiceRoles, InstallOverARunningServiceStopsItFirstThenRewritesAndStarts) {
  for (const char* delay : {"", "0.06"}) {
    SCOPED_TRACE(std::string("query delay ") + delay);
    std::filesystem::remove(tools.file("systemctl.calls"));
    tools.query_delay(delay);
    testsupport::write_text(unit_path(), "[Service]\nExecStart=/old/quenrick\n");
    tools.states("active\ndeactivating\ninactive\nactivating\nactive\n");
    std::string out;
    EXPECT_EQ(install(out), 0);
    EXPECT_EQ(out, std::string(kInstalled) + kNoRule + kStarted);
    Calls calls = tools.calls("systemctl");
    Calls until_reload(calls.begin(), std::find(calls.begin(), calls.end(), "daemon-reload"));
    EXPECT_EQ(until_reload, (Calls{"stop --no-block Quenrick.service", "is-active Quenrick.service",
                                   "is-active Quenrick.service", "is-active Quenrick.service"}));
    EXPECT_EQ(testsupport::read_text(unit_path()).find("/old/quenrick"), std::string::npos);
  }
}

TEST_F(ServiceRoles, InstallFailuresGiveTheirMessageAndExitCode) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string out;
    int code;
  } cases[] = {
      {"no service manager", [&] { tools.remove("systemctl"); },
       "Could not open the service manager (error 2) - run as administrator.\n", 1},
      {"unit folder unusable",
       [&] {
         hosttest::remove_test_tree(units);
         testsupport::write_text(units, "");
       },
       "Could not create the service (error 20).\n", 1},
      {"manager refuses the new unit", [&] { tools.fail("daemon-reload"); },
       "Could not create the service (error 5).\n", 1},
      {"start refused", [&] { tools.fail("start"); },
       std::string(kInstalled) + kNoRule +
           "Service could not be started now - it will start with the system.\n",
       0},
  };
  for (const auto& c : cases) {
    hosttest::remove_test_tree(units);
    std::filesystem::create_directory(units);
    std::filesystem::remove(tools.file("fail-daemon-reload"));
    std::filesystem::remove(tools.file("fail-start"));
    tools.add_systemctl();
    c.arrange();
    std::string out;
    EXPECT_EQ(install(out), c.code) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST_F(ServiceRoles, InstallWithoutAdministratorRightsIsRefused) {
  if (::geteuid() != 0) ORVANE_SKIP_WITHOUT("needs root to drop to another user");
  ::chmod(tools.dir().c_str(), 0755);
  std::string out_path = tools.file("out");
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int rc = hosttest::run_in_child([&] {
    ::dup2(fd, 1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
    int code = servicehost::install(renderer_service());
    std::fflush(stdout);
    return code;
  });
  ::close(fd);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(testsupport::read_text(out_path),
            "Could not open the service manager (error 13) - run as administrator.\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
}

TEST_F(ServiceRoles, UninstallStopsAndRemovesOrSaysItIsNotInstalled) {
  const Calls removal = {"stop --no-block Quenrick.service", "disable Quenrick.service",
                         "daemon-reload"};
  struct Case {
    const char* what;
    bool installed;
    std::string states;
    std::string out;
    Calls changes;
  } cases[] = {
      {"not installed", false, "inactive\n", "Service not installed.\nFirewall rule removed.\n", {}},
      {"running", true, "active\ndeactivating\ninactive\n",
       "Service removed.\nFirewall rule removed.\n", removal},
      {"never stops", true, "deactivating\n", "Service removed.\nFirewall rule removed.\n", removal},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tools.file("systemctl.calls"));
    if (c.installed) testsupport::write_text(unit_path(), "[Service]\n");
    tools.states(c.states);
    int rc = 0;
    std::string out = capture_stdout([&] { rc = servicehost::uninstall(renderer_service()); });
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(tools.changes("systemctl"), c.changes) << c.what;
    EXPECT_FALSE(std::filesystem::exists(unit_path())) << c.what;
  }
}

int ended_process_id() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ServiceRoles, RestartHelperStartsTheStoppedServiceWhateverTheWaitsGive) {
  struct Case {
    const char* what;
    bool installed;
    std::string states;
    const char* fail;
    int code;
    Calls changes;
  } cases[] = {
      {"stopped", true, "deactivating\ninactive\n", nullptr, 0, {"start --no-block Quenrick.service"}},
      {"never stops", true, "active\n", nullptr, 0, {"start --no-block Quenrick.service"}},
      {"start refused", true, "inactive\n", "start", 1, {"start --no-block Quenrick.service"}},
      {"not installed", false, "inactive\n", nullptr, 1, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tools.file("systemctl.calls"));
    std::filesystem::remove(tools.file("fail-start"));
    std::filesystem::remove(unit_path());
    if (c.installed) testsupport::write_text(unit_path(), "[Service]\n");
    if (c.fail) tools.fail(c.fail);
    tools.states(c.states);
    EXPECT_EQ(servicehost::restart_helper(renderer_service(), ended_process_id()), c.code) << c.what;
    EXPECT_EQ(tools.changes("systemctl"), c.changes) << c.what;
  }
  tools.remove("systemctl");
  EXPECT_EQ(servicehost::restart_helper(renderer_service(), ended_process_id()), 1) << "no service manager";
}

TEST_F(ServiceRoles, RestartHelperWaitsForTheOldProcessFirst) {
  testsupport::write_text(unit_path(), "[Service]\n");
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t old = ::fork();
  if (old == 0) {
    ::close(release[1]);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  // The manager notes whether the old process was still running when it was asked
  // anything (it stays unreaped, so ended shows as Z).
  tools.add("systemctl", "s=$(sed 's/.*) //' /proc/" + std::to_string(old) +
                             "/stat | cut -c1)\n[ \"$s\" = Z ] || echo \"$*\" >> \"$D/while-old-ran\"\n: >> \"$D/asked\"\n"
                             "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n");
  int rc = -1;
  std::thread helper([&] { rc = servicehost::restart_helper(renderer_service(), old); });
  // The old process lives until the helper has asked for a start or had its chance to.
  testsupport::eventually([&] { return std::filesystem::exists(tools.file("asked")); }, 200);
  ::close(release[1]);
  helper.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tools.changes("systemctl"), (Calls{"start --no-block Quenrick.service"}));
  EXPECT_EQ(testsupport::read_text(tools.file("while-old-ran")), "");
  ::waitpid(old, nullptr, 0);
}

// The service process as the manager sees it: a notify socket that collects the status
// reports, the process's exit code, and its log.
class HostedService : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.add_systemctl();
    ASSERT_TRUE(notify.bound());
  }

  // Runs the program's service hosting in a child with `run` as its run function.
  int run_service(const std::function<int()>& run) {
    return hosttest::run_in_child([&] {
      ::setenv("NOTIFY_SOCKET", tools.file("notify").c_str(), 1);
      ::setenv("ORVANE_SERVICE_NAME", "Quenrick", 1);
      platform::reopen_stderr_append(tools.file("log"));
      log_init(true);
      bool hosted = servicehost::run_dispatcher(renderer_service(), run);
      return hosted ? 40 : 41;  // the stop sequence ends the process before this
    });
  }
  Calls reports() { return notify.reports(); }
  Calls log_texts() { return hosttest::service_log_texts(tools.file("log")); }

  hosttest::StubTools tools;
  hosttest::NotifySocket notify{tools.file("notify")};
};

const char kStartPending[] = "STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000";
const char kRunning[] = "READY=1\nSTATUS=running";
const char kStopPending[] = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000";
const char kStopped[] = "STOPPING=1\nSTATUS=stopped";

TEST_F(HostedService, TheManagersStopRunsTheStopSequenceOnceAndExitsWithZero) {
  struct Case {
    const char* what;
    const char* system_state;
    std::vector<uint32_t> controls;  // delivered straight to the handler instead of SIGTERM
    std::string logged;
  } cases[] = {
      {"stop", "running", {}, "stop requested"},
      {"shutdown", "stopping", {}, "the system is shutting down"},
      {"preshutdown then shutdown", "running",
       {platform::kServiceControlPreshutdown, platform::kServiceControlShutdown},
       "the system is shutting down"},
  };
  for (const auto& c : cases) {
    testsupport::write_text(tools.file("system-state"), std::string(c.system_state) + "\n");
    std::filesystem::remove(tools.file("log"));
    reports();
    const auto controls = c.controls;
    int rc = run_service([controls] {
      // Child processes must not report for the service.
      if (std::getenv("NOTIFY_SOCKET") || std::getenv("ORVANE_SERVICE_NAME")) return 7;
      report_service_running();
      if (controls.empty()) ::kill(::getpid(), SIGTERM);
      for (uint32_t control : controls) servicehost::handle_control(renderer_service(), control);
      ::sleep(10);
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(reports(), (Calls{kStartPending, kRunning, kStopPending, kStopped})) << c.what;
    EXPECT_EQ(log_texts(), (Calls{c.logged, "service stopped"})) << c.what;
  }
}

TEST_F(HostedService, ARunFunctionThatFailsIsReportedAsAServiceError) {
  int rc = run_service([] { return 3; });
  EXPECT_EQ(rc, 40);
  EXPECT_EQ(reports(), (Calls{kStartPending, "STOPPING=1\nSTATUS=stopped (exit code 1066)"}));
}

TEST_F(HostedService, RestartGoesThroughAHelperOutsideTheServiceOrFailsWithExitCodeOne) {
  tools.add("systemd-run");
  int rc = run_service([]() -> int { servicehost::restart_service(renderer_service()); });
  EXPECT_EQ(rc, 0);
  Calls runs = tools.calls("systemd-run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rfind("--unit=Quenrick-restart-", 0), 0u) << runs[0];
  EXPECT_NE(runs[0].find(" --collect --quiet --service-type=exec -- " +
                         platform::program_file_path() + " --restart-service-after "),
            std::string::npos)
      << runs[0];
  EXPECT_EQ(reports(), (Calls{kStartPending, kStopPending, kStopped}));
  EXPECT_EQ(log_texts(), (Calls{"restarting the service with the new settings", "service stopped"}));

  tools.remove("systemd-run");
  std::filesystem::remove(tools.file("log"));
  rc = run_service([]() -> int { servicehost::restart_service(renderer_service()); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(reports(),
            (Calls{kStartPending, "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=8000000"}));
  EXPECT_EQ(log_texts(),
            (Calls{"could not start the restart helper (error 2) -- systemd will restart the service"}));
}

TEST(ServiceHosting, OutsideTheServiceManagerTheDispatcherFailsAtOnce) {
  hosttest::ScopedEnv no_marker("ORVANE_SERVICE_NAME", "");
  bool ran = false;
  EXPECT_FALSE(servicehost::run_dispatcher(renderer_service(), [&] {
    ran = true;
    return 0;
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(running_as_service());
}

TEST(ServiceHosting, ControlsOtherThanStopAreAnsweredWithoutActing) {
  EXPECT_EQ(servicehost::handle_control(renderer_service(), platform::kServiceControlInterrogate), 0u);
  EXPECT_EQ(servicehost::handle_control(renderer_service(), platform::kServiceControlPause), 120u);
  EXPECT_EQ(servicehost::handle_control(renderer_service(), 0x80), 120u);
}

}  // namespace
