#include "server/host/server_service.h"

#include <mutex>
#include <thread>

#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "server/base/server_config.h"
#include "server/base/server_log.h"
#include "shared/log/process_log.h"
#include "shared/service/firewall.h"
#include "shared/service/service_host.h"

namespace {

constexpr uint32_t kStopPendingHintMs = 5000;
constexpr int kRestartDelaySec = 2;
constexpr int kStopTimeoutSec = 30;
constexpr int kSsdpPort = 1900;

std::mutex g_byebye_mutex;
std::function<void()> g_byebye;

void send_byebye() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lock(g_byebye_mutex);
    f = g_byebye;
  }
  if (f) f();
}

bool info_on() { return log_enabled() && log_info_on(); }

}  // namespace

void set_server_byebye(std::function<void()> byebye) {
  std::lock_guard<std::mutex> lock(g_byebye_mutex);
  g_byebye = std::move(byebye);
}

const servicehost::ProgramService& server_service() {
  static const servicehost::ProgramService service{
      .name = kServerServiceName,
      .display_name = kServerServiceDisplayName,
      .running_controls = servicehost::kAcceptStop | servicehost::kAcceptShutdown,
      .control_handler = server_service_ctrl_handler,
      .unit = server_service_unit,
      .add_firewall_rule = add_firewall_rule,
      .delete_firewall_rule = delete_firewall_rule,
      .firewall_failed_text = "could not be added - allow vestamar on the local network by hand",
  };
  return service;
}

uint32_t server_service_ctrl_handler(uint32_t control) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      if (info_on())
        log_line(kLogInfo, "service",
                 control == platform::kServiceControlStop ? "stop requested"
                                                          : "the system is shutting down");
      // Every request starts a stop; whichever finishes first ends the process.
      std::thread(server_service_stop).detach();
      return platform::kControlDone;
    case platform::kServiceControlInterrogate:
      return platform::kControlDone;
    default:
      return platform::kControlNotImplemented;
  }
}

void server_service_stop() {
  set_service_status(platform::ServiceStatus::kStopPending, 0, kStopPendingHintMs);
  send_byebye();
  if (info_on()) log_line(kLogInfo, "service", "service stopped");
  set_service_status(platform::ServiceStatus::kStopped, 0, 0);
  platform::exit_process(0);
}

void server_restart_service() {
  int error = 0;
  if (servicehost::start_restart_helper(kServerServiceName, error)) {
    if (info_on()) log_line(kLogInfo, "service", "restarting the service with the new settings");
    server_service_stop();
  }
  if (log_enabled())
    log_line(kLogError, "service",
             "could not start the restart helper (error " + std::to_string(error) +
                 ") - systemd will restart the service");
  set_service_status(platform::ServiceStatus::kStopPending, 0, kStopPendingHintMs);
  send_byebye();
  // No stopped report: the failure makes the manager start the service again.
  platform::exit_process(1);
}

platform::ServiceUnit server_service_unit() {
  platform::ServiceUnit u;
  u.name = kServerServiceName;
  u.description = kServerServiceDisplayName;
  u.notes = std::string(kServerServiceDisplayName) +
            " - Your music library for the network, in folders and tag views: serves the music "
            "library on this PC to control points such as JPLAY or mConnect. Set up at "
            "http://<this PC>:9400/setup";
  u.program = platform::program_file_path();
  u.after = {"network-online.target"};
  u.restart_delay_sec = kRestartDelaySec;
  u.stop_timeout_sec = kStopTimeoutSec;
  return u;
}

bool add_firewall_rule() {
  // The ports as the service will read them at its start.
  ServerConfig cfg =
      reload_server_settings(platform::path_join(server_data_directory(), kServerIniName));
  servicehost::FirewallRule rule;
  rule.name = kServerServiceName;
  rule.tcp_ports = {cfg.httpPort};
  if (cfg.eventPort != cfg.httpPort) rule.tcp_ports.push_back(cfg.eventPort);
  rule.udp_ports = {kSsdpPort};
  return servicehost::add_firewall_rule(rule);
}

void delete_firewall_rule() { servicehost::delete_firewall_rule(kServerServiceName); }
