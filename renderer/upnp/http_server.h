#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "renderer/base/config.h"
#include "renderer/services/device_description.h"
#include "renderer/upnp/soap_dispatcher.h"

namespace httpserver {
class GuardedServer;
}
namespace httplib {
class Server;
}

// The texts and tables the server routes to that live with the description and service
// code, and the setup site's routes.
// Bound in http_server.cpp (default_links) to the function named beside each member. The
// setup site stands above the UPnP device: the host sets its members at start-up
// (renderer/host/upward_calls.cpp); until then the server has no setup site.
struct RendererServiceLinks {
  // renderer_description_xml (device_description)
  std::function<std::string(const Config& cfg, const std::string& advertised_ip,
                            const std::string& udn, const std::string& friendly_name,
                            const std::string& device_type, const std::string& model_name,
                            const std::string& model_description,
                            const std::vector<DescriptionService>& services)>
      description_xml;
  std::function<std::string()> avtransport_scpd;         // avtransport_scpd
  std::function<std::string()> rendering_control_scpd;  // rendering_control_scpd
  std::function<std::string()> connection_manager_scpd; // connection_manager_scpd
  std::function<std::string(const std::string& name)> openhome_scpd;  // openhome_service_table
  ActionTable rendering_control;   // rendering_control_dispatch
  ActionTable connection_manager;  // renderer_connection_manager_dispatch
  // openhome_dispatch
  std::function<SoapArgs(const Config& cfg, const std::string& name, const std::string& action,
                         const std::string& body)>
      openhome_dispatch;
  // The friendly name with the DAC-state suffix (NeighbourCalls::renderer_display_name).
  std::function<std::string(const std::string& name)> display_name;
  // The setup page and its API, and the page's address for the log (register_setup_routes,
  // setup_page_url).
  std::function<void(httplib::Server& server, const Config& cfg, const std::string& advertised_ip)>
      setup_routes;
  std::function<std::string(const Config& cfg, const std::string& advertised_ip)> setup_page_url;
};
RendererServiceLinks& renderer_service_links();

// The thread body: serves the UPnP routes and the setup site on httpPort until the
// listen call returns.
void renderer_http_server_thread(Config cfg, std::string advertised_ip);
// The server settings: task queue, idle interval, keep-alive, time-outs, body limits.
void configure_renderer_server(httpserver::GuardedServer& server);
// Every route in matching order. `cfg` must outlive the server.
void register_renderer_routes(httplib::Server& server, const Config& cfg,
                              const std::string& advertised_ip);

// Lower-case file extension to content type for the images route.
const std::map<std::string, std::string>& image_content_types();
