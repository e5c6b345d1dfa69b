/*
 * Carries a program through its life as a system service: install, start, status reports, stop,
 * restart and removal. run_dispatcher sets the process-wide state, and its service_main registers
 * the control handler, reports start pending and calls the run function. A stop control goes from
 * handle_control to stop_service on a detached thread, which ends the process without waiting for
 * the run function. A restart goes through a second process of the same program, which outlives
 * this one and asks the manager for the start. The state is global, so a process can be only one
 * service.
 */
#include "shared/service/service_host.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "platform/time/clock.h"
#include "shared/log/process_log.h"
#include "shared/service/firewall.h"
#include "shared/upnp/ssdp.h"

namespace servicehost {

namespace {

constexpr int kStatePollMs = 250;
constexpr int kStopWaitMs = 15000;
constexpr int kStartWaitMs = 30000;
constexpr int kOldProcessWaitMs = 60000;
constexpr int kStoppedWaitMs = 30000;
// Sent to the manager as a hint, not waited for here, so the test divisor does not apply to it.
constexpr uint32_t kStartPendingHintMs = 30000;

std::atomic<bool> g_as_service{false};
std::atomic<bool> g_have_handler{false};
// Nothing clears this again: the stop it guards ends the process.
std::atomic<bool> g_stop_started{false};
std::atomic<int> g_wait_divisor{1};
std::atomic<bool> g_time_in_pauses{false};
std::atomic<uint64_t> g_paused_ms{0};
// Set by run_dispatcher before the dispatcher starts, so it is in place for the first running
// report.
uint32_t g_running_controls = 0;
// Written by one thread at a time (service thread, run thread or the stop thread).
StatusRecord g_status;
// Not reset between start and stop. If start pending is reported once with 1, the next pending
// report, such as stop pending, carries 2.
uint32_t g_check_point = 1;

int scaled(int ms) { return scaled_wait_ms(ms); }

uint64_t wait_clock_ms() { return g_time_in_pauses ? g_paused_ms.load() : platform::monotonic_ms(); }

// In counted mode nothing sleeps. The pause only moves the clock that wait_clock_ms reads, so a
// wait loop must call this to see time pass.
void pause_ms(int ms) {
  if (g_time_in_pauses) g_paused_ms += static_cast<uint64_t>(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void log_service(int level, const std::string& text) { log_line(level, "service", text); }

// A program without an info_logged callback gets its INFO lines whenever the log is on.
bool info_on(const ProgramService& program) {
  return log_enabled() && (!program.info_logged || program.info_logged());
}

}  // namespace

// Zero and negative divisors fall back to 1, because scaled_wait_ms divides by this value.
void scale_waits_for_tests(int divisor) { g_wait_divisor = divisor > 0 ? divisor : 1; }
void count_wait_time_in_pauses_for_tests(bool on) { g_time_in_pauses = on; }
// Integer division: with a divisor of 100 the 250 ms poll becomes 2 ms and the 15000 ms stop wait
// 150 ms.
int scaled_wait_ms(int ms) { return ms / g_wait_divisor.load(); }

bool running_as_service() { return g_as_service.load(); }

void set_status(platform::ServiceStatus state, uint32_t exit_code, uint32_t wait_hint_ms) {
  // Lets the same code run outside a service: without a handler, reports are dropped and
  // last_status keeps its defaults.
  if (!g_have_handler.load()) return;
  StatusRecord s;
  s.state = state;
  s.exit_code = exit_code;
  s.wait_hint_ms = wait_hint_ms;
  // Controls are recorded as accepted only while running; a pending or stopped record shows 0.
  s.controls_accepted = state == platform::ServiceStatus::kRunning ? g_running_controls : 0;
  bool pending = state == platform::ServiceStatus::kStartPending ||
                 state == platform::ServiceStatus::kStopPending;
  s.check_point = pending ? g_check_point++ : 0;
  g_status = s;
  // Only these three values are passed on. The accepted controls and the check point stay in the
  // record that last_status returns.
  platform::notify_service_status(state, exit_code, wait_hint_ms);
}

void report_running() { set_status(platform::ServiceStatus::kRunning, 0, 0); }

StatusRecord last_status() { return g_status; }

// The detached thread keeps a reference to `program`, so the object must live until the process
// ends.
uint32_t handle_control(const ProgramService& program, uint32_t control) {
  const bool stop = control == platform::kServiceControlStop || control == platform::kServiceControlShutdown ||
                    (control == platform::kServiceControlPreshutdown &&
                     (program.running_controls & kAcceptPreshutdown) != 0);
  // Answered without a new status report; the last one stands.
  if (control == platform::kServiceControlInterrogate) return platform::kControlDone;
  if (!stop) return platform::kControlNotImplemented;
  // exchange returns the old value, so just one caller sees false and goes on, even when two stops
  // arrive together. Later stops are answered as done and start nothing.
  if (program.stop_once && g_stop_started.exchange(true)) return platform::kControlDone;
  if (info_on(program))
    log_service(kLogInfo, control == platform::kServiceControlStop ? "stop requested" : "the system is shutting down");
  // The handler must answer at once. std::thread throws when it cannot start, which ends
  // the process.
  std::thread([&program] { stop_service(program); }).detach();
  return platform::kControlDone;
}

// Also works outside a service: the reports are then dropped, but goodbye still runs and the
// process still ends.
void stop_service(const ProgramService& program) {
  // Goes out before goodbye, so the manager has the time hint while goodbye is still working.
  set_status(platform::ServiceStatus::kStopPending, 0, program.stop_pending_hint_ms);
  if (program.goodbye) program.goodbye();
  if (info_on(program)) log_service(kLogInfo, "service stopped");
  set_status(platform::ServiceStatus::kStopped, 0, 0);
  platform::exit_process(0);
}

void restart_service(const ProgramService& program) {
  int error = 0;
  // The helper must be running before the stop, since stop_service never returns. Everything below
  // this block is therefore the failure path.
  if (start_restart_helper(program.name, error)) {
    if (info_on(program)) log_service(kLogInfo, "restarting the service with the new settings");
    stop_service(program);
  }
  if (log_enabled())
    log_service(kLogError, "could not start the restart helper (error " + std::to_string(error) + ")" +
                               program.restart_failed_text);
  set_status(platform::ServiceStatus::kStopPending, 0, program.failed_restart_hint_ms);
  if (program.abandon) program.abandon();
  // No stopped report: the failure makes the manager start the service again.
  platform::exit_process(1);
}

// The unit points at the executable that is running now, so an install registers the copy it was
// started from.
platform::ServiceUnit service_unit(const ProgramService& program) {
  platform::ServiceUnit u;
  u.name = program.name;
  u.description = program.display_name;
  u.notes = program.unit_notes;
  u.program = platform::program_file_path();
  u.after = program.start_after;
  u.restart_delay_sec = program.restart_delay_sec;
  u.stop_timeout_sec = program.stop_timeout_sec;
  return u;
}

bool add_service_firewall_rule(const ProgramService& program) {
  // Without a ports callback no rule is added, and install prints the program's
  // firewall_failed_text.
  if (!program.ports) return false;
  const ServicePorts ports = program.ports();
  FirewallRule rule;
  rule.name = program.name;
  rule.tcp_ports = {ports.http};
  // A port shared by both uses is listed once: 8080 and 8080 give one TCP entry, 8080 and 8081
  // give two.
  if (ports.event != ports.http) rule.tcp_ports.push_back(ports.event);
  rule.udp_ports = {kSsdpPort};
  return add_firewall_rule(rule);
}

void delete_service_firewall_rule(const ProgramService& program) { delete_firewall_rule(program.name); }

bool run_dispatcher(const ProgramService& program, std::function<int()> run) {
  g_running_controls = program.running_controls;
  // Set before the dispatcher call so that the run function already sees running_as_service() as
  // true.
  g_as_service = true;
  auto service_main = [&]() {
    // If registration fails, the run function is not called and the process reports no status.
    if (!platform::register_service_control_handler(
            [&program](uint32_t control) { return handle_control(program, control); }))
      return;
    // Must come before the first set_status, which drops every report while this is false.
    g_have_handler = true;
    set_status(platform::ServiceStatus::kStartPending, 0, kStartPendingHintMs);
    int rc = run();
    // Reached only if the run function returns. The manager sees 0 or kServiceSpecificError: a
    // result of 3 is reported as 1066, and the 3 itself is lost.
    set_status(platform::ServiceStatus::kStopped, rc == 0 ? 0 : kServiceSpecificError, 0);
  };
  if (platform::run_service_dispatcher_for(program.name, service_main)) return true;
  // The process was not started as a service, so the early claim is taken back before the caller
  // goes on.
  g_as_service = false;
  return false;
}

// `timeout_ms` is used as given, so callers scale it themselves; only the poll interval is scaled
// here.
bool wait_state(const std::string& name, platform::ServiceState state, int timeout_ms) {
  const uint64_t start = wait_clock_ms();
  for (;;) {
    platform::ServiceState now;
    // A state that cannot be read ends the wait at once instead of being tried again.
    if (!platform::query_service_state(name, now)) return false;
    if (now == state) return true;
    // Checked after the look, so even a timeout of 0 gets one. In counted mode with divisor 1, a
    // timeout of 1000 gives six looks, at 0, 250, 500, 750, 1000 and 1250, because exactly 1000 is
    // not yet over.
    if (wait_clock_ms() - start > static_cast<uint64_t>(timeout_ms)) return false;
    pause_ms(scaled(kStatePollMs));
  }
}

int restart_helper(const ProgramService& program, int pid) {
  const std::string& name = program.name;
  // The old process goes first: it is still running its stop sequence when it starts this helper.
  platform::wait_for_process_exit(pid, scaled(kOldProcessWaitMs));
  if (platform::open_service_manager(false) != 0) return 1;
  if (!platform::service_installed(name)) return 1;
  // The result is ignored on purpose of the flow: after a timeout the start is still requested,
  // and that request decides the exit code.
  wait_state(name, platform::ServiceState::kStopped, scaled(kStoppedWaitMs));
  return platform::request_service_start(name) ? 0 : 1;
}

bool start_restart_helper(const std::string& name, int& error) {
  const std::string program = platform::program_file_path();
  const std::string pid = std::to_string(platform::current_process_id());
  if (program.empty()) {
    error = ENOENT;
    return false;
  }
  // The process id makes the unit name differ between restarts: service "demo" in process 4321
  // starts "demo-restart-4321", and the same id tells the helper which process to wait for.
  return platform::start_transient_unit(name + "-restart-" + pid,
                                        {program, "--restart-service-after", pid}, error);
}

// Returns 1 only when the manager cannot be opened or the unit cannot be written. A failed
// firewall rule or start changes the printed text, and the result is still 0.
int install(const ProgramService& program) {
  const platform::ServiceUnit unit = service_unit(program);
  const std::string& name = unit.name;
  if (int err = platform::open_service_manager(true); err != 0) {
    std::printf("Could not open the service manager (error %lu) - run as administrator.\n",
                static_cast<unsigned long>(err));
    return 1;
  }
  // Installing over an existing service stops it first. The wait's result is not checked, so the
  // unit is written even if the old service is slow to stop.
  if (platform::service_installed(name) && platform::request_service_stop(name))
    wait_state(name, platform::ServiceState::kStopped, scaled(kStopWaitMs));
  if (int err = platform::install_service_unit(unit); err != 0) {
    std::printf("Could not create the service (error %lu).\n", static_cast<unsigned long>(err));
    return 1;
  }

  bool rule = add_service_firewall_rule(program);

  // A start the manager took counts, whatever the wait then gives.
  bool started = platform::request_service_start(name);
  if (started) wait_state(name, platform::ServiceState::kRunning, scaled(kStartWaitMs));

  std::printf("Service \"%s\" installed (Automatic, runs as Local System).\n",
              program.display_name.c_str());
  std::printf("Firewall rule: %s.\n", rule ? "added" : program.firewall_failed_text.c_str());
  std::printf("Service %s.\n",
              started ? "started" : "could not be started now - it will start with the system");
  std::fflush(stdout);
  return 0;
}

// Returns 1 only when the manager cannot be opened; a failed removal is printed and still gives 0.
int uninstall(const ProgramService& program) {
  const std::string& name = program.name;
  if (int err = platform::open_service_manager(true); err != 0) {
    std::printf("Could not open the service manager (error %lu) - run as administrator.\n",
                static_cast<unsigned long>(err));
    return 1;
  }
  if (platform::service_installed(name)) {
    if (platform::request_service_stop(name))
      wait_state(name, platform::ServiceState::kStopped, scaled(kStopWaitMs));
    bool removed = platform::remove_service_unit(name) == 0;
    std::printf("Service %s.\n", removed ? "removed" : "could not be removed");
  } else {
    std::printf("Service not installed.\n");
  }
  // Runs even when no service was found, so a rule left from an earlier install is deleted too.
  delete_service_firewall_rule(program);
  std::printf("Firewall rule removed.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace servicehost

bool running_as_service() { return servicehost::running_as_service(); }

void set_service_status(platform::ServiceStatus state, uint32_t exit_code, uint32_t wait_hint_ms) {
  servicehost::set_status(state, exit_code, wait_hint_ms);
}

void report_service_running() { servicehost::report_running(); }

bool wait_service_state(const std::string& name, platform::ServiceState state, int timeout_ms) {
  return servicehost::wait_state(name, state, timeout_ms);
}
