/*
 * Handles three kinds of restart: the whole program after changed settings, the whole program with
 * a new device identity, and the audio engine alone. A whole restart runs on a detached thread so
 * the HTTP reply can leave first; it either restarts the service or starts a second process and
 * then ends this one. One atomic flag keeps such restarts from overlapping. The engine restart
 * runs within the request and leaves the process alive.
 */
#include "renderer/setup/restarts.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "platform/services/command.h"
#include "renderer/engine/engine_client.h"
#include "renderer/setup/settings_api.h"
#include "renderer/setup/setup_links.h"
#include "renderer/upnp/ssdp_responder.h"
#include "shared/host/device_uuid.h"
#include "shared/ini/ini_lock.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"

namespace {

// Long enough for the reply to leave before the process goes.
constexpr int kReplyGraceMs = 400;

void forbidden(httplib::Response& res) { send_json(res, "{\"ok\":false,\"message\":\"forbidden\"}", 403); }

// One whole restart at a time: two saves in quick succession must not start two new
// instances. Cleared again when a console restart could not start its new instance.
std::atomic<bool> g_restarting{false};

void restart_thread_entry() {
  restart_with_new_settings();
  // Reached only if the restart returned, which means this process goes on running and a later
  // attempt must be possible.
  g_restarting = false;
}

}  // namespace

// The new instance gets the old process id to wait for, and the current volume and mute. Process
// 4242 at volume 35, muted, gives --wait-pid 4242 --volume 35 --mute; when not muted, the last
// flag is absent.
std::vector<std::string> console_restart_arguments(int pid, int volume, bool mute) {
  std::vector<std::string> args = {"--wait-pid", std::to_string(pid), "--volume", std::to_string(volume)};
  if (mute) args.push_back("--mute");
  return args;
}

void start_restart_thread() {
  // exchange sets the flag and returns its old value in one step, so of two callers at the same
  // time just one goes on.
  if (g_restarting.exchange(true)) return;
  try {
    std::thread(restart_thread_entry).detach();
  } catch (...) {
    // Creating a thread can throw. The flag has to be released then, or every later restart would
    // be ignored.
    g_restarting = false;
    throw;
  }
}

void restart_with_new_settings() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kReplyGraceMs));
  if (setup_site_links().running_as_service()) setup_site_links().restart_service();  // does not return

  // Read while the engine is still running, since it is stopped further down.
  const EngineStatus st = setup_site_links().engine_status();
  std::vector<std::string> argv = {platform::program_file_path()};
  for (auto& a : console_restart_arguments(platform::current_process_id(), st.volume, st.mute != 0))
    argv.push_back(a);
  // The new process is started before anything is shut down, so a failure leaves this one fully
  // working. An unknown program path is reported as ENOENT without trying.
  const int error = argv[0].empty() ? ENOENT : platform::start_detached(argv);
  if (error != 0) {
    if (log_enabled())
      log_line(kLogError, "setup",
               "restart failed: could not start a new instance (error " + std::to_string(error) +
                   ") -- still running with the old settings");
    return;
  }
  if (log_enabled()) log_line(kLogInfo, "setup", "restarting with the new settings");
  // The farewell goes out while the process still lives, so control points can drop the device at
  // once instead of waiting for its announcement to expire.
  renderer_ssdp_byebye();
  stop_engine(nullptr);
  platform::exit_process(0);
}

void regenerate_udn(const httplib::Request& req, httplib::Response& res, const Config& running,
                    const std::string& server_address) {
  if (!setup_request_allowed(req)) return forbidden(res);
  Config cfg;
  std::string old_udn;
  {
    // The lock spans reading, changing and writing, so a save from elsewhere cannot be lost in
    // between. The file is read again because it may hold settings newer than the running ones.
    std::lock_guard<std::mutex> ini_lock(ini_file_mutex());
    cfg = reload_config(running.iniPath);
    old_udn = cfg.udn.empty() ? running.udn : cfg.udn;
    cfg.udn = make_device_uuid();
    if (!write_ini(cfg, running.iniPath)) {
      send_json(res, "{\"ok\":false,\"message\":" + quote_json("Could not write " + running.iniPath) + "}", 500);
      // Without a written file there is no restart, and the running identity stays.
      return;
    }
  }
  if (log_enabled())
    log_line(kLogWarn, "setup",
             "UDN regenerated from " + req.remote_addr + ": " + old_udn + " -> " + cfg.udn);
  send_json(res,
            "{\"ok\":true,\"udn\":" + quote_json(cfg.udn) + ",\"restartUrl\":" +
                quote_json(restart_url(cfg, server_address)) + "}",
            200);
  // Comes after the reply is filled in; the delay in the restart thread gives it time to be sent.
  setup_site_links().start_restart();
}

void engine_restart_request(const httplib::Request& req, httplib::Response& res,
                            const Config& running, const std::string& server_address) {
  if (!setup_request_allowed(req)) return forbidden(res);
  if (log_enabled()) log_line(kLogInfo, "setup", "audio engine restart requested from " + req.remote_addr);
  RendererSetupLinks& links = setup_site_links();
  // Runs to its end before the reply is built, because the reply carries the outcome: "ok" means
  // the request was handled, "engineOk" whether the engine came back.
  const bool ok = links.restart_engine();
  // The running port is used, as the web server is not restarted and keeps its address.
  const std::string url = "http://" + server_address + ":" + std::to_string(running.httpPort) + "/renderer/setup";
  const std::string error = ok ? "" : links.engine_start_report().reason;
  send_json(res,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":" + std::string(bool_text(ok)) +
                ",\"engineError\":" + quote_json(error) + ",\"restartUrl\":" + quote_json(url) + "}",
            200);
}
