/*
 * Turns a UPnP control request into a call of a service's action table, and the result into a SOAP
 * envelope. The action name comes from the SOAPACTION header and the arguments from the body; the
 * table gets both, with a context naming the client and the base URL. Returned arguments are
 * written in order, while exceptions become fault envelopes. Requests share an optional byte
 * counter, guarded by a mutex.
 */
#include "server/upnp/soap_dispatch.h"

#include <httplib.h>

#include <mutex>

#include "server/base/server_log.h"
#include "shared/log/process_log.h"
#include "shared/xml/xml_text.h"

namespace {

constexpr const char* kCategory = "http";
constexpr const char* kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr const char* kEnvelopeTail = "</s:Body></s:Envelope>\n";
constexpr const char* kSoapXmlType = "text/xml; charset=\"utf-8\"";

std::mutex g_counter_mutex;
CdsByteCounter g_counter;

void count_cds_bytes(const std::string& client, size_t bytes) {
  // Copied under the lock but called outside it, so a slow counter does not hold up other workers
  // and may itself call set_cds_byte_counter without a deadlock. It can therefore run on several
  // workers at once, and a replaced counter may still be finishing a call.
  CdsByteCounter counter;
  {
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    counter = g_counter;
  }
  if (counter) counter(client, bytes);
}

}  // namespace

void set_cds_byte_counter(CdsByteCounter counter) {
  std::lock_guard<std::mutex> lock(g_counter_mutex);
  g_counter = std::move(counter);
}

// A header value ending in :1#Browse" gives Browse. Without a "#" the name is empty and still goes
// to the table, which has to reject it.
std::string server_soap_action_name(const std::string& soapaction) {
  size_t hash = soapaction.find('#');
  if (hash == std::string::npos) return {};
  std::string name = soapaction.substr(hash + 1);
  while (!name.empty() && (name.back() == '"' || name.back() == ' ')) name.pop_back();
  return name;
}

std::string soap_base_url(const httplib::Request& req, const ServerConfig& cfg) {
  return "http://" + req.local_addr + ":" + std::to_string(cfg.httpPort);
}

SoapArgMap soap_body_values(const std::string& body, const std::string& action) {
  SoapArgumentRules rules;
  rules.attributes = true;
  rules.wrapper = action;
  return soap_argument_values(body, rules);
}

std::string server_soap_response_xml(const std::string& service, const std::string& action,
                                     const SoapOutArgs& out) {
  size_t room = 160 + 2 * action.size() + service.size();
  // Tags take twice the name plus 5 characters: 17 for a six-letter name. A quarter is added for
  // escaping; a low estimate costs a reallocation, not a wrong answer.
  for (const SoapOutArg& arg : out)
    room += 2 * arg.name.size() + 5 + arg.value.size() + (arg.escaped ? 0 : arg.value.size() / 4);
  std::string text;
  text.reserve(room);
  text += kEnvelopeHead;
  text += "<u:";
  text += action;
  text += "Response xmlns:u=\"urn:schemas-upnp-org:service:";
  text += service;
  text += ":1\">";
  for (const SoapOutArg& arg : out) {
    // Escaping a ready value again would turn &lt; into &amp;lt;, and the client would read markup
    // as plain text.
    if (!arg.escaped) {
      xml_element_append(text, arg.name, arg.value);
      continue;
    }
    text += '<';
    text += arg.name;
    text += '>';
    text += arg.value;
    text += "</";
    text += arg.name;
    text += '>';
  }
  text += "</u:";
  text += action;
  text += "Response>";
  text += kEnvelopeTail;
  return text;
}

// The UPnP code goes into the body while the HTTP status stays 500. The description is escaped
// because it can be any exception's text.
void server_soap_fault_response(httplib::Response& res, int32_t code, const std::string& description) {
  if (log_enabled())
    log_line(kLogWarn, kCategory, "SOAP fault " + std::to_string(code) + ": " + description);
  std::string text = kEnvelopeHead;
  text +=
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
  text += std::to_string(code);
  text += "</errorCode><errorDescription>" + xml_escape(description) +
          "</errorDescription></UPnPError></detail></s:Fault>";
  text += kEnvelopeTail;
  res.status = 500;
  res.set_content(text, kSoapXmlType);
}

void server_soap_dispatch(const httplib::Request& req, httplib::Response& res, const ServerConfig& cfg,
                          const std::string& service, const SoapActionHandler& table) {
  const std::string action = server_soap_action_name(req.get_header_value("SOAPACTION"));
  SoapContext ctx{soap_base_url(req, cfg), req.remote_addr, true};
  if (action != "Browse" && log_enabled() && log_info_on())
    log_line(kLogInfo, kCategory, "SOAP " + service + "#" + action + " from " + ctx.clientAddress);
  // Parsing, the handler and the envelope are all finished before res is touched, so a throw from
  // them leaves it clean for the fault. SoapFault is caught first to keep its own code; other
  // exceptions end as 501.
  try {
    SoapOutArgs out = table(action, soap_body_values(req.body, action), ctx);
    std::string envelope = server_soap_response_xml(service, action, out);
    // Counts the envelope without HTTP headers, before it is sent, and has to come before the move
    // below empties it.
    if (service == "ContentDirectory" && (action == "Browse" || action == "Search"))
      count_cds_bytes(ctx.clientAddress, envelope.size());
    res.set_header("EXT", "");
    res.status = 200;
    // Moved, not copied: a Browse page is tens of kilobytes.
    res.body = std::move(envelope);
    res.set_header("Content-Type", kSoapXmlType);
  } catch (const SoapFault& fault) {
    if (log_enabled() && log_debug_on()) log_line(kLogDebug, kCategory, "request was: " + req.body);
    server_soap_fault_response(res, fault.code, fault.what());
  } catch (const std::exception& e) {
    server_soap_fault_response(res, 501, e.what());
  } catch (...) {
    server_soap_fault_response(res, 501, "action failed");
  }
}
