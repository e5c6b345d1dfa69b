#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "platform/net/udp_multicast.h"

// Small IPv4 client helpers for talking to the network without the HTTP library:
// the LAN-address guess, callback URLs and a blocking HTTP/1.1 request with time-outs.

using SocketHandle = platform::SocketHandle;
constexpr SocketHandle kInvalidSocket = platform::kNoSocket;

struct HttpReply {
  int32_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool ok = false;
  std::string error;
};

// Upper bounds on what a peer can make us hold or wait for.
constexpr std::size_t kMaxReplyBytes = 65536;

void net_startup();
void net_cleanup();
void close_socket(SocketHandle s);
// The LAN IPv4 address in dotted form; "127.0.0.1" when none can be found.
std::string guess_local_ip();
bool parse_http_url(const std::string& url, std::string& host, int32_t& port, std::string& path);
// The readable text of the last connect_with_timeout failure on this thread.
const std::string& net_last_error();
SocketHandle connect_with_timeout(const std::string& host, int32_t port, int32_t timeout_ms);
bool send_all(SocketHandle s, const std::string& text);
// Reads until the peer closes, a receive times out, the reply is complete by its
// Content-Length, kMaxReplyBytes have arrived, or timeout_ms have passed in all.
std::string recv_reply(SocketHandle s, int32_t timeout_ms);
HttpReply send_http_request(const std::string& host, int32_t port, const std::string& method,
                            const std::string& path,
                            const std::map<std::string, std::string>& headers,
                            const std::string& body, int32_t timeout_ms);
