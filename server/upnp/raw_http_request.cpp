/*
 * Checks the parts of a request that go into its head, sends it through the shared client and
 * hands on the reply. A refusal returns an untouched reply, with status 0 and ok false.
 */
#include "server/upnp/raw_http_request.h"

#include "shared/net/net_client.h"

namespace {

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

RawHttpReply server_send_http_request(const std::string& host, uint16_t port, const std::string& method,
                                      const std::string& path,
                                      const std::map<std::string, std::string>& headers,
                                      const std::string& body, int32_t timeout_ms) {
  RawHttpReply out;
  if (has_line_break(host) || has_line_break(method) || has_line_break(path)) return out;
  // A colon in a name would shift the split: name "A:b" with value "c" would read as header A with
  // value "b: c".
  for (const auto& [name, value] : headers)
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
      return out;
  HttpReply reply = send_http_request(host, port, method, path, headers, body, timeout_ms);
  out.status = reply.status;
  out.headers = std::move(reply.headers);
  out.body = std::move(reply.body);
  out.ok = out.status > 0;
  return out;
}
