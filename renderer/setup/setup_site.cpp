/*
 * Connects the setup page and its JSON API to their handlers, and remembers the ini path so that a
 * device scan can start without a Config at hand. The handlers share a pointer to the Config given
 * at registration, so they see that object and not a copy. The path is the only state kept here;
 * registration writes it and rescan_devices reads it, both under one mutex.
 */
#include "renderer/setup/setup_site.h"

#include <httplib.h>

#include <mutex>

#include "platform/paths/program_paths.h"
#include "renderer/base/renderer_paths.h"
#include "renderer/setup/device_listing.h"
#include "renderer/setup/log_view.h"
#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_api.h"
#include "renderer/setup/status_events.h"
#include "renderer/web/setup_page.h"
#include "shared/setup/setup_host_guard.h"

namespace {

std::mutex g_ini_path_mutex;
std::string g_ini_path;  // the running settings' ini file, once the routes are registered

}  // namespace

void register_setup_routes(httplib::Server& server, const Config& cfg, const std::string& advertised_ip) {
  {
    std::lock_guard<std::mutex> lock(g_ini_path_mutex);
    g_ini_path = cfg.iniPath;
  }
  const Config* c = &cfg;
  // Copied because the handlers run long after this call, when the caller's string may be gone.
  const std::string addr = advertised_ip;
  using Req = const httplib::Request&;
  using Res = httplib::Response&;

  // Every page and API route, reads included: a page that rebinds its name to this
  // machine must get nothing back.
  SetupRoutes routes(server, "{\"ok\":false,\"message\":\"forbidden\"}");
  // Three paths lead to the same page.
  for (const char* path : {"/", "/setup", "/renderer/setup"})
    routes.Get(path, [](Req, Res res) { serve_setup_page(res); });
  routes.Get("/renderer/api/status", [c](Req, Res res) { get_status_route(*c, res); });
  routes.Get("/renderer/api/events", [c](Req req, Res res) { serve_events(*c, req.remote_addr, res); });
  routes.Get("/renderer/api/settings", [c](Req, Res res) { get_settings_route(*c, res); });
  routes.Post("/renderer/api/settings", [c, addr](Req req, Res res) { save_settings(req, res, *c, addr); });
  routes.Post("/renderer/api/regenerate-udn", [c, addr](Req req, Res res) { regenerate_udn(req, res, *c, addr); });
  routes.Post("/renderer/api/restart",
              [c, addr](Req req, Res res) { engine_restart_request(req, res, *c, addr); });
  routes.Get("/renderer/api/updates", [](Req req, Res res) { serve_update_status(req, res); });
  // The path is a regular expression: four actions share one handler, and other action names do
  // not match this route.
  routes.Post("/renderer/api/updates/(refresh|install|later|mode)",
              [](Req req, Res res) { update_action(req, res); });
  routes.Get("/renderer/api/devices", [c](Req, Res res) { serve_devices(*c, res); });
  routes.Get("/renderer/api/log", [c](Req req, Res res) { serve_log(req, res, *c); });
  routes.Post("/renderer/api/log/clear", [c](Req req, Res res) { clear_log(req, res, *c); });
}

// Uses the advertised address even when bindIp is set, unlike restart_url, which prefers bindIp.
std::string setup_page_url(const Config& cfg, const std::string& advertised_ip) {
  return "http://" + advertised_ip + ":" + std::to_string(cfg.httpPort) + "/renderer/setup";
}

void rescan_devices() {
  // Only iniPath is filled in before the scan; the other members keep their defaults.
  Config cfg;
  {
    // The lock covers just the copy of the path. The scan can take as long as the listing's time
    // limit and runs without it, so route registration is not held up.
    std::lock_guard<std::mutex> lock(g_ini_path_mutex);
    cfg.iniPath = g_ini_path;
  }
  // The DAC watch may scan before the HTTP thread has registered the routes.
  if (cfg.iniPath.empty()) cfg.iniPath = platform::path_join(data_directory(), "Quenrick.ini");
  rescan_devices(cfg);
}
