/*
 * Brings the renderer up in a fixed order, then waits on its three network threads. The log comes
 * first, then the network and the local address, then event delivery, the audio engine, the DAC
 * watch and finally the SSDP, HTTP and GENA threads. The settings are completed with the address
 * before the threads start, because each thread works on its own copy. A console stop does not
 * return through this sequence: console_ctrl_handler does its own shutdown and exits the process.
 */
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/console/console_control.h"
#include "platform/fs/std_streams.h"
#include "platform/process/process_wait.h"
#include "renderer/engine/engine_client.h"
#include "renderer/host/app/renderer_main.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/network_wait.h"
#include "renderer/host/service_host.h"
#include "renderer/services/openhome.h"
#include "renderer/services/player_events.h"
#include "renderer/services/playlist_state.h"
#include "renderer/setup/setup_site.h"
#include "renderer/upnp/gena_listener.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/ssdp_responder.h"
#include "shared/log/process_log.h"
#include "shared/net/net_client.h"
#include "shared/upnp/ssdp.h"

namespace {

constexpr int kWaitPidMs = 15000;
constexpr int kInternetWaitSeconds = 120;
const char kProductLine[] = "Orvane Lumetra Network Renderer 0.5.9";

void engine_event_to_player(uint32_t flags, void*) { post_player_event(flags); }

std::vector<AdvertisedDevice> advertised_devices(const Config& cfg) {
  AdvertisedDevice d;
  d.udn = cfg.udn;
  d.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
  d.descriptionPath = "/renderer/description.xml";
  d.serviceTypes = {"urn:schemas-upnp-org:service:AVTransport:1",
                    "urn:schemas-upnp-org:service:RenderingControl:1",
                    "urn:schemas-upnp-org:service:ConnectionManager:1"};
  // The OpenHome types join the same device after the three fixed ones, so one description path
  // covers both sets.
  if (cfg.openHome)
    for (const auto& name : openhome_service_names())
      d.serviceTypes.push_back(openhome_service_type(name));
  return {d};
}

// Logging counts as on only when a path is set and stderr could be reopened on it. Otherwise
// stderr is discarded and log_enabled() guards skip the work of building lines.
void open_log(const Config& cfg) {
  bool on = !cfg.logFile.empty() && platform::reopen_stderr_append(cfg.logFile);
  if (!on) platform::reopen_stderr_null();
  log_init(on);
}

}  // namespace

// The byebye goes out before the engine stops, so control points hear of the departure while the
// process still lives. Events outside the list return false, which leaves them unhandled.
bool console_ctrl_handler(int event) {
  switch (event) {
    case platform::kCtrlC:
    case platform::kCtrlBreak:
    case platform::kCtrlClose:
    case platform::kCtrlLogoff:
    case platform::kCtrlShutdown:
      renderer_ssdp_byebye();
      stop_engine(nullptr);
      platform::exit_process(0);
    default:
      return false;
  }
}

int run_renderer(Config cfg) {
  const bool as_service = running_as_service();

  // Comes before the log and the ports are opened, since the process waited for may still hold
  // them. Pid 0 means no wait, and the start goes on after 15 seconds whatever the outcome.
  if (cfg.waitPid != 0) platform::wait_for_process_exit(cfg.waitPid, kWaitPidMs);

  open_log(cfg);
  for (const auto& line : take_pending_log_lines())
    if (log_enabled()) log_line(kLogWarn, "main", line);

  net_startup();
  // A service reports itself running ahead of the network wait, so a slow network does not hold up
  // that report.
  if (as_service) report_service_running();
  else platform::set_console_ctrl_handler(console_ctrl_handler);

  wait_for_network(cfg.bindIp, kInternetWaitSeconds);
  if (cfg.bindIp.empty()) cfg.bindIp = guess_local_ip();
  // A reference into cfg, taken once the address is settled; the HTTP thread receives a copy of
  // the string.
  const std::string& ip = cfg.bindIp;

  if (log_enabled()) {
    std::printf("%s - \"%s\"\n", kProductLine, cfg.friendlyName.c_str());
    std::printf("Setup page: http://%s:%d/renderer/setup\n", ip.c_str(), cfg.httpPort);
    std::printf("Logging to %s\n", cfg.logFile.c_str());
    std::printf("Close this window or press Ctrl+C to stop.\n\n");
    std::fflush(stdout);

    log_line(kLogInfo, "main",
             std::string(kProductLine) + " starting" + (as_service ? " as a system service" : "") +
                 ": friendly-name=\"" + cfg.friendlyName + "\" udn=" + cfg.udn +
                 " http-port=" + std::to_string(cfg.httpPort) +
                 " event-port=" + std::to_string(cfg.eventPort) + " ip=" + ip + " device=\"" +
                 cfg.outputDevice + "\" config=" + cfg.iniPath);
    if (ip == "127.0.0.1")
      log_line(kLogWarn, "main",
               "could not detect a LAN address -- control points on other machines will not find "
               "this renderer; set bindIp in the ini file");
  }

  if (cfg.openHome) openhome_init(cfg, ip);
  // Must precede start_engine, whose events engine_event_to_player forwards to post_player_event.
  start_player_events(cfg);
  renderer_gena_restore(cfg);
  if (!start_engine(cfg, engine_event_to_player, nullptr) && log_enabled())
    log_line(kLogError, "main", "audio engine failed to start -- the setup page is still available");
  update_module_start(cfg.iniPath);
  dac_watch_start(cfg);

  // Each thread gets its own copies; std::thread throws std::system_error when it cannot start.
  std::thread ssdp(renderer_ssdp_thread, advertised_devices(cfg), cfg);
  std::thread http(renderer_http_server_thread, cfg, ip);
  std::thread gena(renderer_gena_listener, cfg);
  if (log_enabled()) log_line(kLogInfo, "main", "all subsystem threads started");
  report_service_running();

  // Blocks for as long as one of the three threads runs; the engine is stopped after the last has
  // ended.
  ssdp.join();
  http.join();
  gena.join();
  stop_engine(nullptr);
  return 0;
}
