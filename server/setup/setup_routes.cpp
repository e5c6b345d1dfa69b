#include <httplib.h>

#include <mutex>

#include "server/base/server_log.h"
#include "server/plugins/plugin_proxy.h"
#include "server/plugins/plugin_registry.h"
#include "server/setup/album_report.h"
#include "server/setup/folder_browser.h"
#include "server/setup/server_updates.h"
#include "server/setup/setup_actions.h"
#include "server/setup/setup_content.h"
#include "server/setup/setup_settings.h"
#include "server/setup/setup_site.h"
#include "server/setup/setup_status.h"
#include "server/upnp/server_http.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_host_guard.h"
#include "shared/setup/setup_http.h"

namespace {

constexpr const char* kCategory = "setup";

// The mutex guards the vector. Callers get and give copies, so no reference to the live list
// outlasts the lock.
struct FolderList {
  std::mutex mutex;
  std::vector<std::string> folders;
};
// The static is built on first use, so the list is ready for whichever caller comes first, on
// whatever thread.
FolderList& folder_list() {
  static FolderList list;
  return list;
}

using Picture = std::string_view (*)();
// Holds a function instead of the bytes, so the table can be constexpr without the picture data
// being known here.
struct Icon {
  const char* route;
  Picture bytes;
};
constexpr Icon kIcons[] = {
    {"/images/Orvane-icon-335.png", icon_335_png},
    {"/images/Orvane-icon-240.png", icon_240_png},
    {"/images/Orvane-icon-120.png", icon_120_png},
    {"/images/Orvane-icon-48.png", icon_48_png},
};

void serve_page(httplib::Response& res, std::string_view page) {
  res.status = 200;
  // no-store makes the browser fetch the page again on each visit, so it does not show one kept
  // from before a server update.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(page), "text/html; charset=utf-8");
}

void serve_picture(httplib::Response& res, std::string_view bytes, const char* type) {
  res.status = 200;
  // 86400 seconds is one day: a changed picture can take that long to reach a browser that holds
  // the old one.
  res.set_header("Cache-Control", "max-age=86400");
  res.set_content(std::string(bytes), type);
}

void serve_server_setup_page(const httplib::Request&, httplib::Response& res) { serve_page(res, setup_page_html()); }

// Without album enrichment the page and its API say so; the guarded routes keep their guard.
void register_untagged_stand_ins(SetupRoutes& server) {
  auto unavailable = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("album enrichment is not part of this server", "text/plain; charset=utf-8");
  };
  // The guard runs first, so a refused caller gets its 403 and not this message. An allowed one
  // gets status 200 with ok false, so the failure has to be read from the body.
  auto unavailable_action = [](const httplib::Request& req, httplib::Response& res) {
    if (!setup_guard(req, res)) return;
    send_json(res, "{\"ok\":false,\"message\":\"album enrichment is not part of this server\"}", 200);
  };
  server.Get("/untagged", unavailable);
  server.Get("/api/untagged", unavailable);
  server.Get("/api/untagged/image", unavailable);
  server.Post("/api/untagged/savecover", unavailable_action);
  server.Post("/api/untagged/(lookup|choose|use|write|discard|apply|reject)", unavailable_action);
}

}  // namespace

ServerSetupLinks& setup_site_links() {
  static ServerSetupLinks links;
  return links;
}

void install_server_setup_site() {
  server_route_links().setup_routes = register_server_setup_routes;
  // Plug-ins read the folders the library is scanned from now, not those it started with.
  plugins::plugin_api_links().music_folders = library_folders_copy;
}

std::vector<std::string> library_folders_copy() {
  FolderList& l = folder_list();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.folders;
}

// Replaces the whole list; copies taken earlier keep the old folders. It starts no scan, so a
// caller that changes the folders must ask for one itself.
void set_library_folders(const std::vector<std::string>& folders) {
  FolderList& l = folder_list();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.folders = folders;
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += quote_json(items[i]);
  }
  return out + "]";
}

// On false the answer is already in res, so the handler must return at once and leave it alone.
bool setup_guard(const httplib::Request& req, httplib::Response& res) {
  if (setup_request_allowed(req)) return true;
  send_json(res, kForbiddenJson, 403);
  return false;
}

std::string setup_client_address(const httplib::Request& req) { return req.remote_addr; }

std::string setup_client(const httplib::Request& req) {
  return req.remote_addr + " (" + req.get_header_value("User-Agent") + ")";
}

// Info lines need both the log and its info level on; warnings and errors need just the log.
void setup_log_info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}
void setup_log_warn(const std::string& text) {
  if (log_enabled()) log_line(kLogWarn, kCategory, text);
}
void setup_log_error(const std::string& text) {
  if (log_enabled()) log_line(kLogError, kCategory, text);
}

void register_server_setup_routes(httplib::Server& server, const ServerConfig& cfg) {
  // Called for its side effect: the id is built now instead of at the first status request.
  instance_id();
  // The handlers copy this pointer and follow it on each request, so they see the record as it is
  // then, not as it was at registration.
  const ServerConfig* running = &cfg;
  const ServerSetupLinks& links = setup_site_links();
  // Every page, picture and API route, reads included: a page that rebinds its name to
  // this machine must get nothing back.
  SetupRoutes routes(server, kForbiddenJson);

  routes.Get("/api/albumreport", api_album_report);
  routes.Get("/api/updates", server_serve_update_status);
  routes.Post("/api/updates/(refresh|install|later|mode)", server_update_action);
  if (links.untagged_routes)
    links.untagged_routes(routes);
  else
    register_untagged_stand_ins(routes);
  routes.Get("/api/plugins", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, plugins::plugin_list_json(), 200);
  });

  // Seeds the list with the starting folders; a settings save swaps in others later.
  set_library_folders(cfg.folders);

  routes.Get("/", serve_server_setup_page);
  routes.Get("/setup", serve_server_setup_page);
  routes.Get("/images/LogoOrvane.jpg",
             [](const httplib::Request&, httplib::Response& res) { serve_picture(res, logo_jpg(), "image/jpeg"); });
  for (const Icon& icon : kIcons) {
    // Copied out of the table entry so that the handler holds just the function pointer, not a
    // reference to the loop variable.
    Picture bytes = icon.bytes;
    routes.Get(icon.route,
               [bytes](const httplib::Request&, httplib::Response& res) { serve_picture(res, bytes(), "image/png"); });
  }
  routes.Get("/api/settings", [running](const httplib::Request& req, httplib::Response& res) {
    api_settings(req, res, *running);
  });
  routes.Get("/api/status", api_status);
  routes.Get("/api/folders", api_folders);
  routes.Post("/api/settings", [running](const httplib::Request& req, httplib::Response& res) {
    api_settings_save(req, res, *running);
  });
  routes.Post("/api/rescan", api_rescan);
  routes.Post("/api/new-identity", [running](const httplib::Request& req, httplib::Response& res) {
    api_new_identity(req, res, *running);
  });
  routes.Post("/api/restart", [running](const httplib::Request& req, httplib::Response& res) {
    api_restart(req, res, *running);
  });
  routes.Get("/api/log", [running](const httplib::Request& req, httplib::Response& res) {
    api_log(req, res, *running);
  });
  routes.Post("/api/log/clear", [running](const httplib::Request& req, httplib::Response& res) {
    api_log_clear(req, res, *running);
  });
}
