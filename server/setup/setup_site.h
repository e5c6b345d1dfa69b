#pragma once
#include <functional>
#include <string>
#include <vector>

#include "server/base/server_config.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}
class SetupRoutes;

// The media server's setup site: its pages, pictures and JSON API on the server's one
// HTTP server, after the UPnP and media routes and before the plug-in routes.

// What other parts of the server bring to the site. Each starts unset, and the site then
// answers as it does without that part; set them before the HTTP thread starts.
struct ServerSetupLinks {
  // Registers the untagged-albums page and its API (GET /untagged, GET /api/untagged,
  // GET /api/untagged/image, POST /api/untagged/savecover and the album actions) at their
  // place in the route order.
  std::function<void(SetupRoutes& routes)> untagged_routes;
  // Restarts the system service through its helper and does not return: a restart asked
  // for under the service manager goes this way (unset, it starts a new instance as in
  // the console).
  std::function<void()> restart_service;
};
ServerSetupLinks& setup_site_links();

// Hands register_server_setup_routes to the HTTP server and the live folder list to the
// plug-in API.
void install_server_setup_site();
// Every route of the site, in matching order. `cfg` is the HTTP thread's record and must
// outlive the server.
void register_server_setup_routes(httplib::Server& server, const ServerConfig& cfg);

// The music folders the running library is scanned from.
std::vector<std::string> library_folders_copy();
void set_library_folders(const std::vector<std::string>& folders);

// ["a","b"] with every item through quote_json; [] for none.
std::string json_string_array(const std::vector<std::string>& items);

// The guard of the site's guarded routes: false after answering 403 {"ok":false,"error":"forbidden"}.
bool setup_guard(const httplib::Request& req, httplib::Response& res);
// The request's remote address, and that address with its browser: "a.b.c.d (agent)".
std::string setup_client_address(const httplib::Request& req);
std::string setup_client(const httplib::Request& req);
// An INFO, WARN or ERROR line in the category "setup", when such lines are wanted.
void setup_log_info(const std::string& text);
void setup_log_warn(const std::string& text);
void setup_log_error(const std::string& text);

inline constexpr const char* kForbiddenJson = "{\"ok\":false,\"error\":\"forbidden\"}";
