#pragma once
#include <string>
#include <vector>

// The system's service manager (systemd): unit files, and systemctl for start, stop,
// state and removal. Errors are errno numbers.
namespace platform {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

// What an installed service looks like.
struct ServiceUnit {
  std::string name;          // the unit is <name>.service
  std::string description;   // one line
  std::string notes;         // a longer text, kept as a comment at the top of the unit
  std::string program;       // full path, started without arguments
  std::vector<std::string> after;  // units it starts after (and wants)
  int restart_delay_sec = 2;       // restarted after a failure
  int stop_timeout_sec = 30;
};

// Folder of the unit files: $ORVANE_UNIT_DIR when set (tests), else /etc/systemd/system.
std::string service_unit_dir();
std::string service_unit_path(const std::string& name);
// The unit file's text.
std::string service_unit_text(const ServiceUnit& unit);

// 0 when the service manager can be used (and, with for_changes, unit files can be
// written); else the error: ENOENT without systemctl, EACCES without the rights.
int open_service_manager(bool for_changes);
bool service_installed(const std::string& name);
// Writes (or rewrites) the unit file, reloads the manager and enables the service at
// boot. 0 or the error (EIO when systemctl refused).
int install_service_unit(const ServiceUnit& unit);
// Disables the service and removes its unit file. 0 or the error.
int remove_service_unit(const std::string& name);
// Both return at once once the manager took the request.
bool request_service_start(const std::string& name);
bool request_service_stop(const std::string& name);
// False when the state cannot be read.
bool query_service_state(const std::string& name, ServiceState& state);
// True while the machine is being shut down or rebooted.
bool system_shutting_down();
// Starts a program as a short-lived unit of its own, so that it outlives the stop of
// the service that starts it. False with the error number.
bool start_transient_unit(const std::string& unit_name, const std::vector<std::string>& argv,
                          int& error);
// The same with environment entries ("NAME=value") the program is started with.
bool start_transient_unit(const std::string& unit_name, const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, int& error);

}  // namespace platform
