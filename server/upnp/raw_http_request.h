#pragma once
#include <cstdint>
#include <map>
#include <string>

// One plain HTTP/1.1 request on a connection of its own, read until the peer closes.
// The event sender uses it for its NOTIFY messages.

struct RawHttpReply {
  int32_t status = 0;  // 0: no usable reply
  std::map<std::string, std::string> headers;
  std::string body;
  bool ok = false;
};

// Headers go out in ascending order of their names. A CR or LF in the host, method,
// path or any header name or value is refused (nothing is sent): it would let the
// caller's data start new header lines.
RawHttpReply server_send_http_request(const std::string& host, uint16_t port, const std::string& method,
                                      const std::string& path,
                                      const std::map<std::string, std::string>& headers,
                                      const std::string& body, int32_t timeout_ms);
