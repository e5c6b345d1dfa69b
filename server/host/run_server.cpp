/*
 * Runs the server from the configuration to the end of its threads. Logging and networking come up
 * first, then the address is settled, the switches are set, and enrichment data, library and
 * plug-ins are started. The HTTP, event and SSDP threads start last, each with its own copy of the
 * configuration, so that they meet a prepared server. A console stop event does not come back
 * through this path: its handler says goodbye on the network and ends the process.
 */
#include "server/host/run_server.h"

#include <cstdio>
#include <thread>

#include "platform/console/console_control.h"
#include "platform/fs/std_streams.h"
#include "platform/process/process_wait.h"
#include "server/base/server_log.h"
#include "server/enrich/filled_tags.h"
#include "server/enrich/musicbrainz.h"
#include "server/host/server_network_wait.h"
#include "server/host/server_service.h"
#include "server/library/library_scanner.h"
#include "server/library/tags_from_names.h"
#include "server/plugins/plugin_registry.h"
#include "server/setup/server_updates.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/gena.h"
#include "server/upnp/search_action.h"
#include "server/upnp/server_http.h"
#include "server/upnp/ssdp.h"
#include "shared/log/process_log.h"
#include "shared/net/net_client.h"
#include "shared/upnp/ssdp.h"

namespace {

constexpr const char* kCategory = "main";
// Marks a summary line as a warning; run_server removes it and picks the log level by it.
constexpr const char* kWarnPrefix = "WARN ";

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

// Unlike info, not subject to log_info_on, so warnings remain when informational lines are turned
// off.
void warn(const std::string& text) {
  if (log_enabled()) log_line(kLogWarn, kCategory, text);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

AdvertisedDevice media_server_device(const ServerConfig& cfg) {
  AdvertisedDevice d;
  d.udn = cfg.udn;
  d.deviceType = kMediaServerDeviceType;
  d.descriptionPath = kDescriptionPath;
  d.serviceTypes = {kContentDirectoryType, kConnectionManagerType};
  return d;
}

}  // namespace

bool server_console_ctrl_handler(int event) {
  switch (event) {
    case platform::kCtrlC:
    case platform::kCtrlBreak:
    case platform::kCtrlClose:
    case platform::kCtrlLogoff:
    case platform::kCtrlShutdown:
      // The goodbye has to go out before the process ends, since nothing after the joins in
      // run_server runs on this path.
      server_ssdp_byebye();
      platform::exit_process(0);
    default:
      return false;
  }
}

// Returns the lines instead of logging them, which keeps it free of side effects.
std::vector<std::string> server_settings_summary(const ServerConfig& cfg, const std::string& address) {
  std::vector<std::string> lines;
  lines.push_back("friendly-name=\"" + cfg.friendlyName + "\" udn=" + cfg.udn + " ip=" + address +
                  " http-port=" + std::to_string(cfg.httpPort) + " event-port=" +
                  std::to_string(cfg.eventPort) + " config=" + cfg.iniPath);
  for (const auto& folder : cfg.folders) lines.push_back("library folder: " + folder);
  if (cfg.folders.empty())
    lines.push_back(std::string(kWarnPrefix) + "no library folders set yet - add them on the setup page");
  if (address == "127.0.0.1")
    lines.push_back(std::string(kWarnPrefix) +
                    "could not detect a LAN address - control points on other machines will not find this server");
  return lines;
}

int run_server(ServerConfig cfg) {
  const bool as_service = running_as_service();
  // Waits, up to a limit, for the given process to exit before the log file is opened and the
  // server's threads start.
  if (cfg.waitPid != 0) platform::wait_for_process_exit(cfg.waitPid, kWaitPidMs);

  // True only when a log file is named and could be opened; otherwise stderr is discarded and the
  // server runs on without a log.
  const bool log_on = !cfg.logFile.empty() && platform::reopen_stderr_append(cfg.logFile);
  if (!log_on) platform::reopen_stderr_null();
  server_log_init(cfg.logLevel, log_on);
  net_startup();
  set_server_byebye(server_ssdp_byebye);
  // A service reports its state here, ahead of the network wait below, which can take a while.
  if (as_service)
    report_service_running();
  else
    platform::set_console_ctrl_handler(server_console_ctrl_handler);
  info(std::string(kServerProductLine) + " starting" + (as_service ? " as a system service" : ""));

  if (cfg.pinCores) {
    const char* reason = nullptr;
    // Failing to pin is not fatal; reason may stay null, hence the fallback text.
    if (pin_to_core(kPinnedProcessor, reason))
      info("server placed on core " + std::to_string(kPinnedProcessor));
    else
      warn(std::string("server not placed on a core: ") + (reason ? reason : "unknown"));
  }

  // Comes before the address is guessed, because without a network there may be no LAN address to
  // find yet. A configured bindIp takes precedence over the guess.
  server_wait_for_network(cfg.bindIp, kServerInternetWaitSeconds);
  const std::string address = !cfg.bindIp.empty() ? cfg.bindIp : guess_local_ip();

  // The log goes to a file through stderr, so these lines on stdout are what a person at the
  // console sees.
  if (log_on) {
    std::printf("%s - %s - \"%s\"\n", kServerProductLine, kServerProductBlurb, cfg.friendlyName.c_str());
    std::printf("Setup page: http://%s:%d/setup\n", address.c_str(), cfg.httpPort);
    std::printf("Logging to %s\n", cfg.logFile.c_str());
    std::printf("Close this window or press Ctrl+C to stop.\n\n");
    std::fflush(stdout);
  }
  for (const auto& line : server_settings_summary(cfg, address)) {
    if (line.rfind(kWarnPrefix, 0) == 0)
      warn(line.substr(std::char_traits<char>::length(kWarnPrefix)));
    else
      info(line);
  }

  // The switches from here on are set before any server thread exists, so the first request
  // already sees the configured values.
  set_local_files(cfg.localFiles);
  set_tag_views(cfg.tagViews);
  if (!cfg.tagViews) info("top level: Folders only (tag views hidden)");
  library::set_tags_from_names(cfg.tagsFromNames);
  info(std::string("tags from folder and file names: ") + (cfg.tagsFromNames ? "on" : "off"));
  set_optional_tags(cfg.tagsOn);
  info("optional tags sent: " + (cfg.tagsOn.empty() ? std::string("none") : join(cfg.tagsOn, ", ")));
  info(std::string("local playback (file://) is ") +
       (cfg.localFiles ? "ON: tracks are offered as file:/// paths" : "OFF: tracks are offered as http:// links"));

  const std::string data_dir = cached_server_data_directory();
  // Loaded before library_start, so that filled-in tags are there when the library begins its
  // work.
  load_enrich_file(data_dir);
  enrich::set_musicbrainz_base(cfg.musicBrainzUrl);
  server_update_module_start(cfg.iniPath);
  library::library_start(cfg.folders, data_dir + "/library.cache", notify_library_changed, prepare_search_texts);
  plugins::start_plugins(cfg);

  // Each thread owns its copy; std::thread throws when one cannot start, which ends the process.
  std::thread http(server_http_thread, cfg);
  std::thread gena(server_gena_listener, cfg);
  std::thread ssdp(server_ssdp_thread, cfg, address, media_server_device(cfg));
  report_service_running();

  // These joins keep the function waiting while the threads run; net_cleanup must follow them, as
  // the threads use the network until they end.
  ssdp.join();
  http.join();
  gena.join();
  net_cleanup();
  return 0;
}
