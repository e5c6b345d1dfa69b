/*
 * Runs one blocking HTTP exchange over a plain TCP socket: connect, send the whole request,
 * collect the reply, then split it into status, headers and body. The connect step leaves its
 * failure text in a per-thread string, which send_http_request copies into the reply it returns.
 * The socket belongs to whoever connected, and send_http_request closes it on each path after a
 * successful connect. The time-out applies to connecting and to receiving separately, so a request
 * can take longer than one timeout_ms.
 */
#include "shared/net/net_client.h"

#include <algorithm>

#include "platform/net/interfaces.h"
#include "platform/net/tcp_connect.h"
#include "platform/time/clock.h"
#include "shared/text/ascii.h"

namespace {

// Any routable address serves: a UDP connect only picks the route, nothing is sent.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr uint16_t kRouteProbePort = 53;
constexpr std::size_t kReceiveChunk = 4096;

// One string per thread, so connects running side by side do not overwrite each other's text. The
// reference from net_last_error changes with this thread's next connect.
thread_local std::string t_last_error;

// Leading decimal digits; 0 when there are none or the number is not a port.
int32_t leading_port(const std::string& text) {
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Checking inside the loop also keeps a long run of digits from overflowing: "8080/x" gives
    // 8080, "65536" gives 0.
    if (value > 65535) return 0;
  }
  return value;
}

std::string strip_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Content-Length of a complete head, or -1 when it names none.
long content_length_of(const std::string& head) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    // The head is passed without its closing blank line, so the last header has no newline and
    // ends with the text.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = ascii_lower(line.substr(0, colon));
    if (name != "content-length") continue;
    long n = 0;
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
      if (line[i] == ' ' || line[i] == '\t') continue;
      if (line[i] < '0' || line[i] > '9') break;
      n = n * 10 + (line[i] - '0');
      // Cutting at the cap keeps n from overflowing, and recv_reply stops reading at that size
      // anyway.
      if (n > static_cast<long>(kMaxReplyBytes)) return static_cast<long>(kMaxReplyBytes);
    }
    return n;
  }
  return -1;
}

// Without a Content-Length the length is -1 and the reply never counts as complete, so reading
// goes on until the peer closes, the time runs out or the cap is reached. With the head ending at
// offset 60 and a length of 10, 74 bytes are needed: 60 + 4 + 10.
bool reply_complete(const std::string& text) {
  std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  long length = content_length_of(text.substr(0, end));
  return length >= 0 && text.size() - (end + 4) >= static_cast<std::size_t>(length);
}

}  // namespace

// POSIX sockets need no start-up or clean-up.
void net_startup() {}
void net_cleanup() {}

void close_socket(SocketHandle s) { platform::close_socket_handle(s); }

std::string guess_local_ip() {
  std::string ip = platform::route_source_address(kRouteProbeAddress, kRouteProbePort);
  return ip.empty() ? "127.0.0.1" : ip;
}

bool parse_http_url(const std::string& url, std::string& host, int32_t& port, std::string& path) {
  static const std::string kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string hostport = slash == std::string::npos ? rest : rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = hostport.find(':');
  if (colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = leading_port(hostport.substr(colon + 1));
  } else {
    host = hostport;
    port = 80;
  }
  return !host.empty();
}

const std::string& net_last_error() { return t_last_error; }

SocketHandle connect_with_timeout(const std::string& host, int32_t port, int32_t timeout_ms) {
  // Clearing first keeps the text of an earlier failure from being reported for this attempt.
  t_last_error.clear();
  platform::ConnectFailure why;
  int error = 0;
  SocketHandle s = platform::tcp_connect(host, port, timeout_ms, why, error);
  switch (why) {
    case platform::ConnectFailure::kNone:
    // A socket failure leaves the text empty, which send_http_request replaces with its own "could
    // not connect".
    case platform::ConnectFailure::kSocket:
      break;
    case platform::ConnectFailure::kLookup:
      t_last_error = "address lookup failed";
      break;
    case platform::ConnectFailure::kTimedOut:
      t_last_error = "no answer within " + std::to_string(timeout_ms) + " ms";
      break;
    case platform::ConnectFailure::kRefused:
      t_last_error = "connection refused";
      break;
    case platform::ConnectFailure::kOther:
      t_last_error = "connection failed (error " + std::to_string(error) + ")";
      break;
  }
  return s;
}

bool send_all(SocketHandle s, const std::string& text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // A send may accept just part of the data, so the offset moves by what was taken and the rest
    // is tried again.
    long n = platform::tcp_send(s, text.data() + offset, text.size() - offset);
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

std::string recv_reply(SocketHandle s, int32_t timeout_ms) {
  std::string reply;
  char buffer[kReceiveChunk];
  // One deadline covers the whole reply. Each receive gets only the time that is left, so a peer
  // sending a byte at a time cannot stretch the wait.
  const uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  while (reply.size() < kMaxReplyBytes) {
    uint64_t now = platform::monotonic_ms();
    if (now >= deadline) break;
    long n = platform::tcp_receive(s, buffer, sizeof buffer, static_cast<int>(deadline - now));
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    // A peer that keeps the connection open after a complete answer does not hold us.
    if (reply_complete(reply)) break;
  }
  // The last receive can overshoot the cap by nearly one chunk, since the loop tests the size
  // before reading.
  if (reply.size() > kMaxReplyBytes) reply.resize(kMaxReplyBytes);
  return reply;
}

HttpReply send_http_request(const std::string& host, int32_t port, const std::string& method,
                            const std::string& path,
                            const std::map<std::string, std::string>& headers,
                            const std::string& body, int32_t timeout_ms) {
  HttpReply out;
  SocketHandle s = connect_with_timeout(host, port, timeout_ms);
  if (s == kInvalidSocket) {
    out.error = net_last_error().empty() ? "could not connect" : net_last_error();
    return out;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  request += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  // The caller's headers go out as given. Host, Content-Length and Connection are written here, so
  // passing them as well would send them twice.
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;

  // This repeats the loop of send_all because the message needs the error number, which send_all
  // reduces to false.
  std::size_t offset = 0;
  while (offset < request.size()) {
    long n = platform::tcp_send(s, request.data() + offset, request.size() - offset);
    if (n <= 0) {
      out.error = "connected, but sending failed (error " + std::to_string(n < 0 ? -n : 0) + ")";
      close_socket(s);
      return out;
    }
    offset += static_cast<std::size_t>(n);
  }

  std::string reply = recv_reply(s, timeout_ms);
  close_socket(s);
  std::size_t end = reply.find("\r\n\r\n");
  if (reply.size() > 3 && end != std::string::npos) {
    std::string head = reply.substr(0, end);
    out.body = reply.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      std::size_t eol = head.find('\n', pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = strip_cr(head.substr(pos, eol - pos));
      pos = eol + 1;
      if (first) {
        first = false;
        std::size_t blank = line.find(' ');
        if (blank != std::string::npos) {
          int32_t status = 0;
          // "HTTP/1.1 200 OK" yields 200. Stopping above 999 keeps a long digit run from
          // overflowing.
          for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            status = status * 10 + (line[i] - '0');
            if (status > 999) break;
          }
          out.status = status;
        }
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Names keep the case the peer sent, so lookups must match it; a repeated header keeps its
      // last value.
      out.headers[line.substr(0, colon)] = line.substr(v);
    }
    // This reports a readable status line, not success: a 404 sets it too, and the body is
    // whatever had arrived by then.
    out.ok = out.status > 0;
    return out;
  }
  if (!reply.empty())
    out.error = "sent, but the reply was incomplete (" + std::to_string(reply.size()) + " bytes)";
  else
    out.error = "sent, but no reply within " + std::to_string(timeout_ms) +
                " ms or the connection was closed";
  return out;
}
