#pragma once
#include <functional>

#include "server/base/server_config.h"
#include "server/upnp/soap_dispatch.h"

namespace httplib {
class Server;
}
namespace httpserver {
class GuardedServer;
}

// What the HTTP server routes to that other parts of the program bring: the
// ContentDirectory action table, the setup site's routes and the plug-in routes. Each
// starts unset (ContentDirectory then answers every action with 401); set them before
// the HTTP thread starts.
struct ServerRouteLinks {
  SoapActionHandler content_directory;
  std::function<void(httplib::Server& server, const ServerConfig& cfg)> setup_routes;
  std::function<void(httplib::Server& server)> plugin_routes;
};
ServerRouteLinks& server_route_links();

inline constexpr time_t kServerWriteTimeoutSec = 3600;
inline constexpr time_t kServerIdleIntervalSec = 3600;
// A SOAP or setup request is a few kilobytes; the library would otherwise hold any size.
inline constexpr size_t kServerPayloadMaxLength = 8u * 1024 * 1024;
// Renderers seek with many small range requests on one connection; the library's
// default of 5 requests per connection would make them reconnect all the time.
inline constexpr size_t kServerKeepAliveMaxCount = 1000;

// Task queue, time-outs, idle interval and body limits.
void configure_server_http(httpserver::GuardedServer& server);
// Every route, in matching order. `cfg` must outlive the server.
void register_server_routes(httplib::Server& server, const ServerConfig& cfg);
// The HTTP thread's body: listens on every IPv4 address at httpPort until the process ends.
void server_http_thread(ServerConfig cfg);
