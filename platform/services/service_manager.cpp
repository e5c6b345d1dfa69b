/*
 * Drives systemd by running its command line tools through run_command and judging the exit code
 * or the first word printed. Installing writes the generated unit text to disk, then has systemd
 * reload and enable it; removal goes the other way. Both, like the installed check, find the file
 * through service_unit_path, so they agree only while ORVANE_UNIT_DIR stays the same. Starting and
 * stopping only queue a request, whose progress query_service_state then shows.
 */
#include "platform/services/service_manager.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "platform/services/command.h"
#include "platform/services/service_notify.h"

namespace platform {

namespace {

constexpr int kSystemctlTimeoutMs = 30000;
constexpr int kQueryTimeoutMs = 5000;
const char kDefaultUnitDir[] = "/etc/systemd/system";

std::string unit_file_name(const std::string& name) { return name + ".service"; }

// Passes on run_command's answer, so a caller testing for 0 also counts -1 (not started) and
// kCommandStillRunning as failure.
int systemctl(std::vector<std::string> args, std::string* output = nullptr,
              int timeout_ms = kSystemctlTimeoutMs) {
  args.insert(args.begin(), "systemctl");
  return run_command(args, timeout_ms, output);
}

// One word of a unit file's command line: quoted, with the characters systemd would
// otherwise read as specifiers, variables or escapes doubled.
std::string unit_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes get a backslash, the other two are doubled: /opt/50% a"b becomes
    // "/opt/50%% a\"b".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A line break inside a value would end its line in the unit file and let the rest be read as a
// setting.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string first_word(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

std::string service_unit_dir() {
  if (auto v = env_value("ORVANE_UNIT_DIR"); v && !v->empty()) return *v;
  return kDefaultUnitDir;
}

std::string service_unit_path(const std::string& name) {
  return path_join(service_unit_dir(), unit_file_name(name));
}

std::string service_unit_text(const ServiceUnit& unit) {
  std::string t;
  if (!unit.notes.empty()) t += "# " + one_line(unit.notes) + "\n";
  t += "[Unit]\n";
  t += "Description=" + one_line(unit.description) + "\n";
  if (!unit.after.empty()) {
    t += "After=" + joined(unit.after) + "\n";
    // After only sets the order; Wants is what makes systemd start those units too.
    t += "Wants=" + joined(unit.after) + "\n";
  }
  // Restarts after failures are never given up.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  // systemd counts the service as started only once its main process reports that it is ready.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + unit_quoted(unit.program) + "\n";
  t += std::string("Environment=") + kServiceNameVariable + "=" + unit.name + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=" + std::to_string(unit.restart_delay_sec) + "\n";
  t += "TimeoutStopSec=" + std::to_string(unit.stop_timeout_sec) + "\n";
  // The stop request goes to the program alone, which stops its engine itself; what is
  // left afterwards is killed.
  t += "KillMode=mixed\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

int open_service_manager(bool for_changes) {
  if (find_program("systemctl").empty()) return ENOENT;
  if (for_changes && ::access(service_unit_dir().c_str(), W_OK) != 0) return errno;
  return 0;
}

bool service_installed(const std::string& name) { return is_regular_file(service_unit_path(name)); }

int install_service_unit(const ServiceUnit& unit) {
  const std::string path = service_unit_path(unit.name);
  // The file must be in place before the reload, and the reload comes before enabling. A later
  // failure leaves the file there.
  if (!write_file_whole(path, service_unit_text(unit))) return errno ? errno : EIO;
  if (systemctl({"daemon-reload"}) != 0) return EIO;
  if (systemctl({"enable", unit_file_name(unit.name)}) != 0) return EIO;
  return 0;
}

int remove_service_unit(const std::string& name) {
  // Done while the unit file still exists; the result is ignored, so a failed disable does not
  // prevent removal.
  systemctl({"disable", unit_file_name(name)});
  if (std::remove(service_unit_path(name).c_str()) != 0) return errno;
  systemctl({"daemon-reload"});
  return 0;
}

bool request_service_start(const std::string& name) {
  return systemctl({"start", "--no-block", unit_file_name(name)}) == 0;
}

bool request_service_stop(const std::string& name) {
  return systemctl({"stop", "--no-block", unit_file_name(name)}) == 0;
}

bool query_service_state(const std::string& name, ServiceState& state) {
  std::string out;
  int rc = systemctl({"is-active", unit_file_name(name)}, &out, kQueryTimeoutMs);
  // is-active exits nonzero for a stopped unit, so only a missing answer fails here and the word
  // decides: "failed" with exit code 3 gives kStopped.
  if (rc < 0 || rc == kCommandStillRunning) return false;
  std::string w = first_word(out);
  if (w == "active" || w == "reloading") state = ServiceState::kRunning;
  else if (w == "activating") state = ServiceState::kStartPending;
  else if (w == "deactivating") state = ServiceState::kStopPending;
  else if (w == "inactive" || w == "failed") state = ServiceState::kStopped;
  else return false;
  return true;
}

bool system_shutting_down() {
  std::string out;
  int rc = systemctl({"is-system-running"}, &out, kQueryTimeoutMs);
  // No answer in time reads as not shutting down.
  if (rc < 0 || rc == kCommandStillRunning) return false;
  return first_word(out) == "stopping";
}

bool start_transient_unit(const std::string& unit_name, const std::vector<std::string>& argv,
                          int& error) {
  return start_transient_unit(unit_name, argv, {}, error);
}

bool start_transient_unit(const std::string& unit_name, const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, int& error) {
  if (find_program("systemd-run").empty()) {
    error = ENOENT;
    return false;
  }
  // With --collect a failed unit is unloaded too, freeing its name; type exec makes systemd-run
  // report a program that could not be executed.
  std::vector<std::string> args = {"systemd-run", "--unit=" + unit_name, "--collect", "--quiet",
                                   "--service-type=exec"};
  for (const auto& e : environment) args.push_back("--setenv=" + e);
  // Ends the options, so that nothing in argv is taken for one of systemd-run's own.
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  int rc = run_command(args, kSystemctlTimeoutMs);
  if (rc != 0) {
    error = rc < 0 ? ENOENT : EIO;
    return false;
  }
  error = 0;
  return true;
}

}  // namespace platform
