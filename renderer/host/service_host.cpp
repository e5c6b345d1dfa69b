#include "renderer/host/service_host.h"

#include "platform/paths/program_paths.h"
#include "renderer/engine/engine_client.h"
#include "renderer/base/config.h"
#include "renderer/base/renderer_paths.h"
#include "renderer/services/player_events.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "renderer/upnp/ssdp_responder.h"

namespace {

constexpr const char* kName = "Quenrick";
constexpr const char* kDisplayName = "Orvane Lumetra Network Renderer";
constexpr int kFinalEventPassMs = 3000;

void say_goodbye() {
  // Subscribed control points hear the stop before the renderer goes away.
  stop_engine([]() { notify_all_and_wait(kFinalEventPassMs); });
  renderer_gena_save();
  renderer_ssdp_byebye();
}

void abandon() {
  renderer_ssdp_byebye();
  stop_engine(nullptr);
}

servicehost::ServicePorts ports() {
  // As the service will read them at its start.
  const Config cfg = reload_config(platform::path_join(data_directory(), "Quenrick.ini"));
  return {cfg.httpPort, cfg.eventPort};
}

}  // namespace

const servicehost::ProgramService& renderer_service() {
  static const servicehost::ProgramService service{
      .name = kName,
      .display_name = kDisplayName,
      .running_controls =
          servicehost::kAcceptStop | servicehost::kAcceptShutdown | servicehost::kAcceptPreshutdown,
      .stop_once = true,
      .info_logged = nullptr,
      .stop_pending_hint_ms = 30000,
      .goodbye = say_goodbye,
      .restart_failed_text = " -- systemd will restart the service",
      .failed_restart_hint_ms = 8000,
      .abandon = abandon,
      .unit_notes = std::string(kDisplayName) +
                    " - Bit-perfect playback of your music on your DAC. Plays music sent by control "
                    "points such as JPLAY or mConnect, from servers such as MinimServer, Tidal and "
                    "Qobuz. Set up at http://<this PC>:8300/renderer/setup",
      // In place of the audio, device and network services it needs.
      .start_after = {"network-online.target", "sound.target"},
      .restart_delay_sec = 2,
      // The time the manager gives the stop sequence before it ends the process.
      .stop_timeout_sec = 60,
      .ports = ports,
      .firewall_failed_text = "could not be added - allow quenrick on the local network by hand",
  };
  return service;
}
