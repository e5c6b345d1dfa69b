/*
 * Serves the device description, service descriptions, images and SOAP control over HTTP.
 * renderer_http_server_thread owns the server and its settings, configures limits, registers the
 * routes and then blocks in listen. The handlers reach most service code through the one table
 * from renderer_service_links, whose members may be empty: a missing description answers 404 and a
 * missing action table a SOAP fault 401. A control POST goes through renderer_soap_dispatch with
 * the table of its service; the AVTransport actions are called directly, without a link.
 */
#include "renderer/upnp/http_server.h"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "renderer/services/av_transport.h"
#include "renderer/services/connection_manager.h"
#include "renderer/services/device_description.h"
#include "renderer/services/rendering_control.h"
#include "renderer/services/service_descriptions.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/services/openhome.h"
#include "renderer/services/openhome_services.h"
#include "shared/http/guarded_server.h"
#include "shared/http/low_priority_queue.h"
#include "shared/log/process_log.h"

namespace {

constexpr const char* kXmlContentType = "text/xml; charset=\"utf-8\"";
constexpr const char* kDeviceType = "MediaRenderer";
constexpr time_t kIdleIntervalSec = 3600;
constexpr size_t kKeepAliveMaxCount = 100;
constexpr time_t kKeepAliveTimeoutSec = 5;
constexpr time_t kReadTimeoutSec = 5;
constexpr time_t kWriteTimeoutSec = 5;
// 100 * 1024 * 1024 = 104857600 bytes, which still fits a 32-bit unsigned value.
constexpr size_t kPayloadMaxLength = 100u * 1024 * 1024;

// Built before main runs, like the rest of the process-wide tables.
const std::map<std::string, std::string> g_image_types = {
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"svg", "image/svg+xml"}};

void log_info(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "http-server", text);
}

// setup_routes and setup_page_url are not filled here; the code that uses them tests them first
// and goes on without a setup page when they are empty.
RendererServiceLinks default_links() {
  RendererServiceLinks links;
  links.description_xml = renderer_description_xml;
  links.avtransport_scpd = avtransport_scpd;
  links.rendering_control_scpd = rendering_control_scpd;
  links.connection_manager_scpd = connection_manager_scpd;
  links.rendering_control = rendering_control_dispatch;
  links.connection_manager = renderer_connection_manager_dispatch;
  links.openhome_scpd = openhome_service_table;
  links.openhome_dispatch = openhome_dispatch;
  links.display_name = [](const std::string& name) { return neighbour_calls().renderer_display_name(name); };
  return links;
}

void answer_xml(httplib::Response& res, const std::string& text) {
  res.status = 200;
  res.set_content(text, kXmlContentType);
}

// Serves an SCPD text, or 404 while its writer is not part of the program.
void serve_scpd(const httplib::Request& req, httplib::Response& res, const std::string& log_text,
                const std::function<std::string()>& text) {
  log_info(log_text + req.remote_addr);
  // Calling an empty std::function would throw, so a missing writer is answered before text is
  // used.
  if (!text) {
    res.status = 404;
    return;
  }
  answer_xml(res, text());
}

void renderer_serve_description(const httplib::Request& req, httplib::Response& res,
                                const Config& cfg, const std::string& addr) {
  log_info("device description requested by " + req.remote_addr);
  std::vector<DescriptionService> services = {
      {"AVTransport", "/renderer/AVTransport", "", ""},
      {"RenderingControl", "/renderer/RenderingControl", "", ""},
      {"ConnectionManager", "/renderer/ConnectionManager", "", ""},
  };
  if (cfg.openHome) {
    // The paths must match the POST routes registered for the same names: Time is described as
    // /renderer/Time with the id urn:av-openhome-org:serviceId:Time. Both places test
    // cfg.openHome, so these services are announced only when their routes exist.
    for (const auto& name : openhome_service_names()) {
      services.push_back({name, "/renderer/" + name, openhome_service_type(name),
                          "urn:av-openhome-org:serviceId:" + name});
    }
  }
  RendererServiceLinks& links = renderer_service_links();
  if (!links.description_xml) {
    res.status = 404;
    return;
  }
  answer_xml(res, links.description_xml(cfg, addr, cfg.udn, links.display_name(cfg.friendlyName),
                                        kDeviceType, kRendererModelName, kRendererModelDescription, services));
}

void renderer_serve_image(const httplib::Request& req, httplib::Response& res, const Config& cfg) {
  static const std::regex re("/renderer/images/([\\w.\\-]+\\.(?:png|jpg|jpeg|svg))$");
  std::smatch m;
  // The captured name has no slash, so it names a file directly in imagesDir:
  // /renderer/images/logo.png gives logo.png. Two dots in a row anywhere in the path are refused
  // as well, even in a name such as a..png.
  if (!std::regex_search(req.path, m, re) || req.path.find("..") != std::string::npos) {
    res.status = 404;
    return;
  }
  const std::string name = m[1].str();
  const std::string path = cfg.imagesDir + "/" + name;
  // Opened as binary, since text mode on Windows would alter the line-end bytes of an image.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (log_enabled()) log_line(kLogWarn, "http-server", "image not found: " + path);
    res.status = 404;
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = g_image_types.find(ext);
  // The whole file is the answer; the library's range handling is not trusted.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = 200;
  res.set_content(bytes, it == g_image_types.end() ? "application/octet-stream" : it->second.c_str());
}

// A table whose service code is not part of the program answers every action 401.
ActionTable or_invalid_action(const ActionTable& table) {
  if (table) return table;
  return [](const Config&, const std::string&, const std::string&) -> SoapArgs {
    throw SoapFault("Invalid Action", 401);
  };
}

}  // namespace

// Route handlers keep a reference to this table and read it on each request, so a link replaced
// later takes effect for routes already registered; setup_routes is read once, at registration. No
// lock guards it, so changes belong before the server starts.
RendererServiceLinks& renderer_service_links() {
  static RendererServiceLinks links = default_links();
  return links;
}

const std::map<std::string, std::string>& image_content_types() { return g_image_types; }

// Has to run before listen, which starts the workers with the queue and time-outs set here.
void configure_renderer_server(httpserver::GuardedServer& server) {
  server.new_task_queue = httpserver::make_low_priority_queue;
  server.set_idle_interval(kIdleIntervalSec, 0);
  server.set_keep_alive_max_count(kKeepAliveMaxCount);
  server.set_keep_alive_timeout(kKeepAliveTimeoutSec);
  server.set_read_timeout(kReadTimeoutSec, 0);
  server.set_write_timeout(kWriteTimeoutSec, 0);
  server.set_payload_max_length(kPayloadMaxLength);
  // Every other POST of ours is a control request.
  server.limit_bodies("/renderer/", httpserver::kMaxControlBodyBytes, false);
  server.limit_bodies("/renderer/api/", httpserver::kMaxSetupFormBytes, true);
}

// The handlers hold a pointer to cfg, not a copy, so cfg must outlive the server; the address is
// copied into the handler that needs it.
void register_renderer_routes(httplib::Server& server, const Config& cfg,
                              const std::string& advertised_ip) {
  const Config* c = &cfg;
  const std::string addr = advertised_ip;
  RendererServiceLinks& links = renderer_service_links();

  server.Get("/renderer/description.xml", [c, addr](const httplib::Request& req, httplib::Response& res) {
    renderer_serve_description(req, res, *c, addr);
  });
  server.Get("/renderer/AVTransport.xml", [&links](const httplib::Request& req, httplib::Response& res) {
    serve_scpd(req, res, "AVTransport service description requested by ", links.avtransport_scpd);
  });
  server.Get("/renderer/RenderingControl.xml",
             [&links](const httplib::Request& req, httplib::Response& res) {
               serve_scpd(req, res, "RenderingControl service description requested by ",
                          links.rendering_control_scpd);
             });
  server.Get("/renderer/ConnectionManager.xml",
             [&links](const httplib::Request& req, httplib::Response& res) {
               serve_scpd(req, res, "ConnectionManager service description requested by ",
                          links.connection_manager_scpd);
             });
  server.Get("/renderer/images/[\\w.\\-]+\\.(png|jpg|jpeg|svg)",
             [c](const httplib::Request& req, httplib::Response& res) { renderer_serve_image(req, res, *c); });

  // The library tries patterns in the order they were added, so the setup routes come ahead of the
  // control routes below where both would match.
  if (links.setup_routes) links.setup_routes(server, cfg, advertised_ip);

  if (cfg.openHome) {
    for (const auto& name : openhome_service_names()) {
      // Route paths are regular expressions here, hence the escaped dot. The name is captured by
      // value so that each handler keeps its own.
      server.Get("/renderer/" + name + "\\.xml", [&links, name](const httplib::Request& req, httplib::Response& res) {
        std::function<std::string()> text;
        // Binds the service name, since serve_scpd calls the writer without arguments; without a
        // link text stays empty and the answer is 404.
        if (links.openhome_scpd) text = [&links, name] { return links.openhome_scpd(name); };
        serve_scpd(req, res, "OpenHome " + name + " service description requested by ", text);
      });
      server.Post("/renderer/" + name, [c, &links, name](const httplib::Request& req, httplib::Response& res) {
        // Stays empty without a dispatcher, and or_invalid_action then supplies the 401 table.
        // Otherwise it adds the service name, which an ActionTable call does not carry.
        ActionTable table;
        if (links.openhome_dispatch) {
          table = [&links, name](const Config& cfg, const std::string& action, const std::string& body) {
            return links.openhome_dispatch(cfg, name, action, body);
          };
        }
        renderer_soap_dispatch(req, res, *c, name, or_invalid_action(table));
      });
    }
  }

  server.Post("/renderer/AVTransport", [c](const httplib::Request& req, httplib::Response& res) {
    renderer_soap_dispatch(req, res, *c, "AVTransport", avtransport_dispatch);
  });
  server.Post("/renderer/RenderingControl", [c, &links](const httplib::Request& req, httplib::Response& res) {
    renderer_soap_dispatch(req, res, *c, "RenderingControl", or_invalid_action(links.rendering_control));
  });
  server.Post("/renderer/ConnectionManager", [c, &links](const httplib::Request& req, httplib::Response& res) {
    renderer_soap_dispatch(req, res, *c, "ConnectionManager", or_invalid_action(links.connection_manager));
  });
}

// Takes both arguments by value: the routes point at this cfg, and it lives until the server, in
// the inner block, has been destroyed.
void renderer_http_server_thread(Config cfg, std::string advertised_ip) {
  httpserver::lowest_priority_once();
  {
    httpserver::GuardedServer server;
    configure_renderer_server(server);
    register_renderer_routes(server, cfg, advertised_ip);
    log_info("HTTP/SOAP server listening on " + advertised_ip + ":" + std::to_string(cfg.httpPort));
    const RendererServiceLinks& links = renderer_service_links();
    if (links.setup_page_url) log_info("setup page: " + links.setup_page_url(cfg, advertised_ip));
    // listen blocks for as long as the server runs, so the lines above it are the last place for
    // set-up and start-up logging.
    if (!server.listen("0.0.0.0", cfg.httpPort) && log_enabled()) {
      log_line(kLogError, "http-server",
               "failed to bind HTTP server to port " + std::to_string(cfg.httpPort) +
                   " (in use by another program? change httpPort in the ini file)");
    }
  }
}
