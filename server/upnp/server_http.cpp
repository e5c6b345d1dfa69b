/*
 * Puts together the HTTP side of the server: device and service descriptions, SOAP control, media
 * and art, and the routes that other code hooks in through one shared links object.
 * server_http_thread creates the server, sets its limits, registers the routes and then blocks in
 * listen. The links are read while the routes are registered, so they have to be filled in before
 * that.
 */
#include "server/upnp/server_http.h"

#include <httplib.h>

#include "server/base/server_log.h"
#include "server/upnp/connection_manager.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/media_serving.h"
#include "shared/http/low_priority_queue.h"
#include "shared/log/process_log.h"

namespace {

constexpr const char* kCategory = "http";
constexpr const char* kXmlType = "text/xml; charset=\"utf-8\"";

void log_info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

void answer_xml(httplib::Response& res, const std::string& text) {
  res.status = 200;
  res.set_content(text, kXmlType);
}

// Throws instead of answering, so that server_soap_dispatch writes a SOAP fault with code 401.
SoapOutArgs invalid_action(const std::string&, const SoapArgMap&, const SoapContext&) {
  throw SoapFault("Invalid Action", 401);
}

}  // namespace

// The fields have no lock: writing them while the HTTP thread registers its routes would be a data
// race.
ServerRouteLinks& server_route_links() {
  static ServerRouteLinks links;
  return links;
}

void configure_server_http(httpserver::GuardedServer& server) {
  // httplib calls this factory when listen starts, so it has to be set before that.
  server.new_task_queue = httpserver::make_low_priority_queue;
  server.set_write_timeout(kServerWriteTimeoutSec, 0);
  server.set_idle_interval(kServerIdleIntervalSec, 0);
  server.set_payload_max_length(kServerPayloadMaxLength);
  server.set_keep_alive_max_count(kServerKeepAliveMaxCount);
  server.limit_bodies("/ctl/", httpserver::kMaxControlBodyBytes, false);
  server.limit_bodies("/api/", httpserver::kMaxSetupFormBytes, true);
}

void register_server_routes(httplib::Server& server, const ServerConfig& cfg) {
  const ServerConfig* c = &cfg;
  server.Get("/description.xml", [c](const httplib::Request& req, httplib::Response& res) {
    log_info("device description requested by " + req.remote_addr);
    answer_xml(res, server_device_description_xml(*c, req.local_addr));
  });
  server.Get("/ContentDirectory.xml", [](const httplib::Request& req, httplib::Response& res) {
    log_info("ContentDirectory description requested by " + req.remote_addr);
    answer_xml(res, content_directory_scpd());
  });
  server.Get("/ConnectionManager.xml", [](const httplib::Request& req, httplib::Response& res) {
    log_info("ConnectionManager description requested by " + req.remote_addr);
    answer_xml(res, server_connection_manager_scpd());
  });
  const ServerRouteLinks& links = server_route_links();
  // Calling an empty std::function would throw bad_function_call, which the dispatcher reports as
  // 501; the fallback gives 401. The route keeps its own copy of the handler.
  SoapActionHandler cds = links.content_directory ? links.content_directory : SoapActionHandler(invalid_action);
  server.Post("/ctl/ContentDirectory", [c, cds](const httplib::Request& req, httplib::Response& res) {
    server_soap_dispatch(req, res, *c, "ContentDirectory", cds);
  });
  server.Post("/ctl/ConnectionManager", [c](const httplib::Request& req, httplib::Response& res) {
    server_soap_dispatch(req, res, *c, "ConnectionManager", server_connection_manager_dispatch);
  });
  server.Get(kMediaRoutePattern, serve_media);
  server.Get(kArtRoutePattern, serve_art);
  // httplib takes the first matching route in order of registration, so hooked-in routes cannot
  // replace those above.
  if (links.setup_routes) links.setup_routes(server, cfg);
  if (links.plugin_routes) links.plugin_routes(server);
}

void server_http_thread(ServerConfig cfg) {
  httpserver::lowest_priority_once();
  {
    // cfg is this thread's own copy and outlives the server, which keeps the pointer held by the
    // handlers valid.
    MediaFastServer server;
    configure_server_http(server);
    register_server_routes(server, cfg);
    log_info("HTTP server listening on port " + std::to_string(cfg.httpPort));
    if (!server.listen("0.0.0.0", cfg.httpPort) && log_enabled())
      log_line(kLogError, kCategory,
               "could not listen on HTTP port " + std::to_string(cfg.httpPort) +
                   " (in use by another program? change httpPort in " + cfg.iniPath + ")");
  }
}
