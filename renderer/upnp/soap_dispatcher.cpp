#include "renderer/upnp/soap_dispatcher.h"

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "renderer/services/openhome.h"
#include "renderer/services/player_events.h"
#include "shared/log/process_log.h"

namespace {

struct CachedSoapResponse {
  SoapArgs out;
  std::string text;
};

std::mutex g_cache_mutex;
std::map<std::string, CachedSoapResponse> g_cache;

// The two actions control points poll: no log line, envelope reused while unchanged.
bool is_polled_action(const std::string& action) {
  return action == "GetPositionInfo" || action == "GetTransportInfo";
}

}  // namespace

std::string renderer_soap_action_name(const httplib::Request& req) {
  const std::string value = req.get_header_value("SOAPACTION");
  static const std::regex re("#(\\w+)\"?\\s*$", std::regex::ECMAScript);
  std::smatch m;
  if (std::regex_search(value, m, re)) return m[1].str();
  return {};
}

std::string renderer_soap_response_xml(const std::string& service, const std::string& action,
                                       const SoapArgs& out) {
  const std::string type = is_openhome_service(service)
                               ? openhome_service_type(service)
                               : "urn:schemas-upnp-org:service:" + service + ":1";
  return soap_response_envelope(type, action, out);
}

std::string renderer_soap_response_cache(const std::string& service, const std::string& action,
                                         const SoapArgs& out) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  CachedSoapResponse& entry = g_cache[service + "#" + action];
  if (entry.text.empty() || entry.out != out) {
    entry.out = out;
    entry.text = renderer_soap_response_xml(service, action, out);
  }
  return entry.text;
}

void renderer_soap_send(httplib::Response& res, const std::string& envelope) {
  res.status = 200;
  res.set_header("EXT", "");
  res.set_content(envelope, kSoapContentType);
}

void renderer_soap_fault_xml(httplib::Response& res, int32_t code, const std::string& description) {
  if (log_enabled()) {
    log_line(kLogWarn, "http-server", "SOAP fault " + std::to_string(code) + ": " + description);
  }
  res.status = 500;
  res.set_content(soap_fault_envelope(code, description), kSoapContentType);
}

void renderer_soap_dispatch(const httplib::Request& req, httplib::Response& res, const Config& cfg,
                            const std::string& service, const ActionTable& table) {
  const std::string action = renderer_soap_action_name(req);
  // A SOAP answer is always sent whole; the library's range handling would cut it.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto hold = std::make_shared<playerevents::Hold>();
  const bool cached = is_polled_action(action);
  if (!cached && log_enabled()) {
    log_line(kLogInfo, "http-server", "SOAP " + service + "#" + action + " from " + req.remote_addr);
  }
  try {
    SoapArgs out = table(cfg, action, req.body);
    std::string envelope = cached ? renderer_soap_response_cache(service, action, out)
                                  : renderer_soap_response_xml(service, action, out);
    renderer_soap_send(res, envelope);
  } catch (const SoapFault& f) {
    renderer_soap_fault_xml(res, f.code, f.what());
  } catch (const std::exception& e) {
    renderer_soap_fault_xml(res, 501, e.what());
  }

  // The body goes out through a provider whose releaser owns the hold: the library drops
  // the provider only after the answer was written (or the connection failed), and only
  // then may the events thread send what the action caused.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string content_type = res.get_header_value("Content-Type");
  // set_content_provider adds its own Content-Type; keep exactly one.
  res.headers.erase("Content-Type");
  const size_t length = body->size();
  res.set_content_provider(
      length, content_type,
      [body](size_t offset, size_t len, httplib::DataSink& sink) {
        if (offset >= body->size()) return false;
        len = std::min(len, body->size() - offset);
        return sink.write(body->data() + offset, len);
      },
      [hold](bool) {});
}
