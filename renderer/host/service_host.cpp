#include "renderer/host/service_host.h"

#include <atomic>
#include <thread>

#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "renderer/engine/engine_client.h"
#include "renderer/host/firewall.h"
#include "renderer/services/player_events.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "renderer/upnp/ssdp_responder.h"
#include "shared/log/process_log.h"
#include "shared/service/service_host.h"

namespace {

constexpr uint32_t kStopPendingHintMs = 30000;
constexpr uint32_t kFailedRestartHintMs = 8000;
constexpr int kFinalEventPassMs = 3000;
constexpr int kRestartDelaySec = 2;
// The time the manager gives the stop sequence before it ends the process.
constexpr int kStopTimeoutSec = 60;

std::atomic<bool> g_stop_started{false};

}  // namespace

const servicehost::ProgramService& renderer_service() {
  static const servicehost::ProgramService service{
      .name = kRendererServiceName,
      .display_name = kRendererServiceDisplayName,
      .running_controls =
          servicehost::kAcceptStop | servicehost::kAcceptShutdown | servicehost::kAcceptPreshutdown,
      .control_handler = renderer_service_ctrl_handler,
      .unit = renderer_service_unit,
      .add_firewall_rule = add_firewall_rule,
      .delete_firewall_rule = delete_firewall_rule,
      .firewall_failed_text = "could not be added - allow quenrick on the local network by hand",
  };
  return service;
}

uint32_t renderer_service_ctrl_handler(uint32_t control) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
    case platform::kServiceControlPreshutdown:
      if (g_stop_started.exchange(true)) return platform::kControlDone;
      if (log_enabled())
        log_line(kLogInfo, "service",
                 control == platform::kServiceControlStop ? "stop requested"
                                                          : "the system is shutting down");
      // std::thread throws when it cannot start, which ends the process.
      std::thread(renderer_service_stop).detach();
      return platform::kControlDone;
    case platform::kServiceControlInterrogate:
      return platform::kControlDone;
    default:
      return platform::kControlNotImplemented;
  }
}

void renderer_service_stop() {
  set_service_status(platform::ServiceStatus::kStopPending, 0, kStopPendingHintMs);
  // Subscribed control points hear the stop before the renderer goes away.
  stop_engine([]() { notify_all_and_wait(kFinalEventPassMs); });
  renderer_gena_save();
  renderer_ssdp_byebye();
  if (log_enabled()) log_line(kLogInfo, "service", "service stopped");
  set_service_status(platform::ServiceStatus::kStopped, 0, 0);
  platform::exit_process(0);
}

void renderer_restart_service() {
  int error = 0;
  if (servicehost::start_restart_helper(kRendererServiceName, error)) {
    if (log_enabled()) log_line(kLogInfo, "service", "restarting the service with the new settings");
    renderer_service_stop();
  }
  if (log_enabled())
    log_line(kLogError, "service",
             "could not start the restart helper (error " + std::to_string(error) +
                 ") -- systemd will restart the service");
  set_service_status(platform::ServiceStatus::kStopPending, 0, kFailedRestartHintMs);
  renderer_ssdp_byebye();
  stop_engine(nullptr);
  // No stopped report: the failure makes the manager start the service again.
  platform::exit_process(1);
}

platform::ServiceUnit renderer_service_unit() {
  platform::ServiceUnit u;
  u.name = kRendererServiceName;
  u.description = kRendererServiceDisplayName;
  u.notes = std::string(kRendererServiceDisplayName) +
            " - Bit-perfect playback of your music on your DAC. Plays music sent by control "
            "points such as JPLAY or mConnect, from servers such as MinimServer, Tidal and "
            "Qobuz. Set up at http://<this PC>:8300/renderer/setup";
  u.program = platform::program_file_path();
  // In place of the audio, device and network services it needs.
  u.after = {"network-online.target", "sound.target"};
  u.restart_delay_sec = kRestartDelaySec;
  u.stop_timeout_sec = kStopTimeoutSec;
  return u;
}
