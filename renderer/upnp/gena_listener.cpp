/*
 * Accepts TCP connections on the event port and answers one GENA request on each, in a detached
 * thread that then closes the socket. The accept loop reserves a place in the total count and one
 * for the client address before it starts the thread; the thread gives both back when it ends. In
 * between, the head is read up to its blank line, parsed, and passed with the peer address to
 * renderer_gena_handle, whose reply is written back as HTTP text. A head that is not completed in
 * time is dropped without a reply.
 */
#include "renderer/upnp/gena_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <system_error>
#include <thread>

#include "platform/net/tcp_connect.h"
#include "platform/net/tcp_listen.h"
#include "platform/time/clock.h"
#include "shared/log/process_log.h"
#include "shared/net/address_slots.h"
#include "shared/text/ascii.h"
#include "shared/upnp/gena.h"

namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr int kAcceptRetryMs = 50;

std::atomic<int> g_connections{0};
// Never destroyed: connection threads are detached and may give their place back while
// the process exits.
AddressSlots& per_address() {
  static auto* slots = new AddressSlots(kGenaMaxConnectionsPerAddress);
  return *slots;
}

void event_server_log(int level, const std::string& text) {
  if (log_enabled()) log_line(level, "event-server", text);
}

struct GenaRequest {
  std::string method;
  std::string path;
  GenaHeaders headers;
};

// Lenient about line ends: a line stops at LF and a CR before it is dropped. "SUBSCRIBE
// /renderer/AVTransport HTTP/1.1" gives the method SUBSCRIBE and the path /renderer/AVTransport; a
// first line without a space becomes the method, with an empty path.
GenaRequest parse_request(const std::string& buffer) {
  GenaRequest req;
  std::size_t pos = 0;
  bool first = true;
  while (pos < buffer.size()) {
    std::size_t end = buffer.find('\n', pos);
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      std::size_t a = line.find(' ');
      req.method = line.substr(0, a);
      if (a != std::string::npos) {
        std::size_t b = line.find(' ', a + 1);
        req.path = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      }
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Stored in lower case so that lookups need not care how the client spelt the name; a repeated
    // header overwrites the earlier one.
    std::string name = ascii_lower(line.substr(0, colon));
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    req.headers[name] = line.substr(v);
  }
  return req;
}

// The first word after /renderer/ wherever it occurs: /renderer/AVTransport/event gives
// AVTransport; no match gives an empty name.
std::string service_of(const std::string& path) {
  static const std::regex pattern("/renderer/(\\w+)");
  std::smatch m;
  return std::regex_search(path, m, pattern) ? m[1].str() : std::string();
}

// Reads the head: false when the peer closed, failed or was too slow.
bool read_head(SocketHandle s, std::string& buffer) {
  const uint64_t deadline = platform::monotonic_ms() + kGenaHeadTimeoutMs;
  char chunk[kReadChunk];
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.find("\n\n") == std::string::npos) {
    uint64_t now = platform::monotonic_ms();
    if (now >= deadline) return false;
    // Waits only for what is left of the one deadline: after 3000 ms of the 5000, at most 2000
    // more. A client that sends a byte at a time therefore gains no extra time.
    long n = platform::tcp_receive(s, chunk, sizeof chunk, static_cast<int>(deadline - now));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Tested after each chunk, so the buffer ends at no more than 16384 + 2048 = 18432 bytes.
    if (buffer.size() > kGenaMaxHead) break;
  }
  return true;
}

}  // namespace

std::string renderer_gena_reply_text(const GenaReply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     gena_status_text(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += reply.body;
  return text;
}

void renderer_gena_reply(SocketHandle socket, const GenaReply& reply) {
  send_all(socket, renderer_gena_reply_text(reply));
}

void renderer_gena_connection(Config cfg, SocketHandle socket, std::string peer) {
  below_normal_priority_once();
  std::string buffer;
  if (read_head(socket, buffer)) {
    GenaRequest req = parse_request(buffer);
    std::string service = service_of(req.path);
    event_server_log(kLogInfo, "from " + peer + ": " + req.method + " " + req.path +
                                   " (service=" + service + ")");
    GenaReply reply = renderer_gena_handle(cfg, req.method, service, req.headers, peer);
    renderer_gena_reply(socket, reply);
  }
  close_socket(socket);
  per_address().give_back(peer);
  g_connections.fetch_sub(1);
}

void renderer_gena_listener(Config cfg) {
  below_normal_priority_once();
  const std::string port = std::to_string(cfg.eventPort);
  SocketHandle s = platform::tcp_open();
  if (s == kInvalidSocket) {
    event_server_log(kLogError, "could not create event listener socket");
    return;
  }
  // The range is tested before the cast, which would turn 65536 into 0, a port the system picks
  // itself.
  if (cfg.eventPort < 0 || cfg.eventPort > 65535 ||
      !platform::tcp_bind_any(s, static_cast<uint16_t>(cfg.eventPort))) {
    event_server_log(kLogError, "could not bind event listener to port " + port +
                                    " (in use by another program? change eventPort in the ini file)");
    close_socket(s);
    return;
  }
  if (!platform::tcp_listen(s, kGenaBacklog)) {
    event_server_log(kLogError, "listen() failed on event port " + port);
    close_socket(s);
    return;
  }
  event_server_log(kLogInfo, "GENA event listener started on port " + port);
  for (;;) {
    std::string peer;
    SocketHandle c = platform::tcp_accept(s, peer);
    if (c == kInvalidSocket) {
      // Out of descriptors or the like: give it a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      continue;
    }
    // Silent or slow clients each hold a thread for at most the head time-out; past the
    // cap new connections are turned away instead of piling up threads.
    if (g_connections.fetch_add(1) >= kGenaMaxConnections) {
      g_connections.fetch_sub(1);
      close_socket(c);
      continue;
    }
    if (!per_address().take(peer)) {
      g_connections.fetch_sub(1);
      close_socket(c);
      continue;
    }
    // Starting a thread can fail when the system is out of resources; no thread then exists to
    // clean up, so both places and the socket are released here.
    try {
      std::thread(renderer_gena_connection, cfg, c, peer).detach();
    } catch (const std::system_error&) {
      per_address().give_back(peer);
      g_connections.fetch_sub(1);
      close_socket(c);
    }
  }
}
