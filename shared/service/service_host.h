#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"

// What both programs do as a system service, for the service this process is: the
// dispatcher and status reports, waiting for a state, the restart helper, install and
// removal. The programs keep their own texts and stop sequences.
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

// What a program says of its service, once; the helpers below take it whole.
struct ProgramService {
  std::string name;
  std::string display_name;
  uint32_t running_controls = kAcceptStop | kAcceptShutdown;
  std::function<uint32_t(uint32_t control)> control_handler;
  std::function<platform::ServiceUnit()> unit;  // what the install writes
  std::function<bool()> add_firewall_rule;
  std::function<void()> delete_firewall_rule;
  std::string firewall_failed_text;  // after "Firewall rule: "
};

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

}  // namespace servicehost

// The same calls under the names both programs use.
bool running_as_service();
void set_service_status(platform::ServiceStatus state, uint32_t exit_code, uint32_t wait_hint_ms);
void report_service_running();
bool wait_service_state(const std::string& name, platform::ServiceState state, int timeout_ms);
