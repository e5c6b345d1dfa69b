/*
 * Describes the server to the shared service helpers as one constant record of names, texts,
 * timings and callbacks. The record's goodbye and abandon entries both lead to a callback held
 * under a mutex, which the run sequence fills in later; until then a stop sends nothing.
 */
#include "server/host/server_service.h"

#include <mutex>

#include "platform/paths/program_paths.h"
#include "server/base/server_config.h"
#include "server/base/server_log.h"

namespace {

constexpr const char* kName = "Vestamar";
constexpr const char* kDisplayName = "Orvane Lumetra Media Server";
constexpr uint32_t kStopPendingHintMs = 5000;

std::mutex g_byebye_mutex;
std::function<void()> g_byebye;

void send_byebye() {
  // The callback is copied under the lock and run outside it, so a slow goodbye does not hold up
  // set_server_byebye, and a callback that sets a new one does not deadlock.
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lock(g_byebye_mutex);
    f = g_byebye;
  }
  if (f) f();
}

servicehost::ServicePorts ports() {
  // As the service will read them at its start.
  const ServerConfig cfg =
      reload_server_settings(platform::path_join(server_data_directory(), kServerIniName));
  return {cfg.httpPort, cfg.eventPort};
}

}  // namespace

void set_server_byebye(std::function<void()> byebye) {
  std::lock_guard<std::mutex> lock(g_byebye_mutex);
  g_byebye = std::move(byebye);
}

const servicehost::ProgramService& server_service() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The ports entry is a function, which reads the settings file when called rather than
  // when this record is made.
  static const servicehost::ProgramService service{
      .name = kName,
      .display_name = kDisplayName,
      .running_controls = servicehost::kAcceptStop | servicehost::kAcceptShutdown,
      .stop_once = false,
      .info_logged = log_info_on,
      .stop_pending_hint_ms = kStopPendingHintMs,
      .goodbye = send_byebye,
      .restart_failed_text = " - systemd will restart the service",
      .failed_restart_hint_ms = kStopPendingHintMs,
      .abandon = send_byebye,
      .unit_notes = std::string(kDisplayName) +
                    " - Your music library for the network, in folders and tag views: serves the music "
                    "library on this PC to control points such as JPLAY or mConnect. Set up at "
                    "http://<this PC>:9400/setup",
      .start_after = {"network-online.target"},
      .restart_delay_sec = 2,
      .stop_timeout_sec = 30,
      .ports = ports,
      .firewall_failed_text = "could not be added - allow vestamar on the local network by hand",
  };
  return service;
}
