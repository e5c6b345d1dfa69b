/*
 * Decides whether a subscriber's callback URL may be used, extracts its host and builds the XML
 * body of a NOTIFY. The functions keep no state; the subscription code runs the URL check before
 * it stores a callback.
 */
#include "shared/upnp/gena.h"

#include <cstdint>

#include "shared/http/status_text.h"
#include "shared/net/local_subnets.h"
#include "shared/net/net_client.h"
#include "shared/xml/xml_text.h"

const char* gena_status_text(int status) { return http_status_text(status, "OK"); }

std::string gena_callback_problem(const std::string& callback_url, const std::string& peer) {
  if (callback_url.size() > kMaxGenaCallbackLength) return "callback URL too long";
  // The unsigned type keeps bytes above 0x7F from turning negative and counting as control
  // characters. Refusing CR and LF keeps a URL from breaking the NOTIFY's header lines.
  for (unsigned char c : callback_url)
    if (c <= ' ' || c == 0x7F) return "callback URL holds blanks or control characters";
  std::string host, path;
  int32_t port = 0;
  if (!parse_http_url(callback_url, host, port, path)) return "callback URL is not http:// with a host";
  if (port < 1 || port > 65535) return "callback URL has no usable port";
  // No names to look up, and no host off the LAN can be made a target.
  return callback_host_problem(host, peer);
}

std::string gena_callback_host(const std::string& callback_url) {
  std::string host, path;
  int32_t port = 0;
  if (!parse_http_url(callback_url, host, port, path)) return {};
  return host;
}

std::string gena_propertyset_xml(const std::vector<std::pair<std::string, std::string>>& values,
                                 const char* declaration) {
  std::string xml = std::string(declaration) + "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  // Only values are escaped, so names must already be valid XML element names.
  for (const auto& [name, value] : values)
    xml += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
  return xml + "</e:propertyset>";
}
