#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"

// What both programs do as a system service, for the service this process is: the
// dispatcher and status reports, the control handler and the stop sequence, waiting for
// a state, the restart and its helper, install and removal, and the firewall rule. Each
// program describes its service once (ProgramService) with the steps and texts its own.
namespace servicehost {

// The status this process last reported (check points count pending reports).
struct StatusRecord {
  platform::ServiceStatus state = platform::ServiceStatus::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
};

inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;
// Exit code of a service whose run function failed.
inline constexpr uint32_t kServiceSpecificError = 1066;

// The ports a service listens on, as it will read them at its start.
struct ServicePorts {
  int http = 0;
  int event = 0;
};

// What a program says of its service, once; the helpers below take it whole. Where the
// two programs' services differ (which stops act, wait hints, texts, unit) it is said here.
struct ProgramService {
  std::string name;  // the service's, the unit's and the firewall rule's
  std::string display_name;
  uint32_t running_controls = kAcceptStop | kAcceptShutdown;
  // Only the first stop request acts; else every one starts a stop sequence and the first
  // to finish ends the process.
  bool stop_once = false;
  // Whether the service's INFO lines are written (its errors follow log_enabled alone).
  std::function<bool()> info_logged;

  // The stop sequence: stop pending with this hint, `goodbye`, "service stopped", stopped,
  // exit code 0.
  uint32_t stop_pending_hint_ms = 0;
  std::function<void()> goodbye;
  // A restart whose helper could not start: its error line ends with
  // `restart_failed_text`, then stop pending with this hint, `abandon`, exit code 1.
  std::string restart_failed_text;
  uint32_t failed_restart_hint_ms = 0;
  std::function<void()> abandon;

  // What the install writes besides the name, display name and this program's path.
  std::string unit_notes;
  std::vector<std::string> start_after;
  int restart_delay_sec = 2;
  int stop_timeout_sec = 30;

  // The firewall rule lets the local subnets reach these TCP ports and SSDP.
  std::function<ServicePorts()> ports;
  std::string firewall_failed_text;  // after "Firewall rule: "
};

// The control handler the dispatcher registers: stops start the stop sequence on a
// thread of their own; interrogate is answered; the rest are not implemented.
uint32_t handle_control(const ProgramService& program, uint32_t control);
// The stop sequence; ends the process.
[[noreturn]] void stop_service(const ProgramService& program);
// Restarts the service through a helper outside it; ends the process either way.
[[noreturn]] void restart_service(const ProgramService& program);
// The unit the install writes.
platform::ServiceUnit service_unit(const ProgramService& program);
// The service's inbound rule (true when added) and its removal.
bool add_service_firewall_rule(const ProgramService& program);
void delete_service_firewall_rule(const ProgramService& program);

// Keeps the run function and hands it to the service manager's dispatcher; true when
// the process ran as the service (after it stopped), false at once otherwise.
bool run_dispatcher(const ProgramService& program, std::function<int()> run);
bool running_as_service();
// One status report; nothing before the control handler is registered.
void set_status(platform::ServiceStatus state, uint32_t exit_code, uint32_t wait_hint_ms);
void report_running();
StatusRecord last_status();

// Polls the service's state every 250 ms until it is `state` (true), the time is up or
// the state cannot be read (false).
bool wait_state(const std::string& name, platform::ServiceState state, int timeout_ms);

// The --restart-service-after role: waits for that process, then for the service to
// be stopped, and starts it. The process exit code.
int restart_helper(const ProgramService& program, int pid);
// Starts this program as the restart helper for this process, outside the service so
// that it survives the service's stop. False with the error number.
bool start_restart_helper(const std::string& name, int& error);

// The --install-service role; messages go to standard output. The process exit code.
int install(const ProgramService& program);
// The --uninstall-service role. The process exit code.
int uninstall(const ProgramService& program);

// Divides every wait of the service and firewall helpers (tests only).
void scale_waits_for_tests(int divisor);
int scaled_wait_ms(int ms);
// The waits for a service state count only the pauses between their looks as time spent
// (tests only): a stand-in manager's answers then end a wait after the same looks however
// slowly a busy machine runs them.
void count_wait_time_in_pauses_for_tests(bool on);

}  // namespace servicehost

// The same calls under the names both programs use.
bool running_as_service();
void set_service_status(platform::ServiceStatus state, uint32_t exit_code, uint32_t wait_hint_ms);
void report_service_running();
bool wait_service_state(const std::string& name, platform::ServiceState state, int timeout_ms);
