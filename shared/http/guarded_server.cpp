#include "shared/http/guarded_server.h"

#include <cctype>
#include <chrono>
#include <cstdint>

#include "shared/http/status_text.h"

namespace httpserver {

namespace {

// A chunk-size line or a trailer line longer than this is not a real client's.
constexpr size_t kMaxChunkLineBytes = 1024;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls `field` with each header line's name and value; the request line is skipped.
template <typename F>
void for_each_field(std::string_view head, F&& field) {
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t end = head.find('\n', at + 1);
    const std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
    at = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    field(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
}

}  // namespace

std::string closing_answer(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + http_status_text(status, "Error") +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

int request_head_problem(std::string_view head, size_t payload_max_length) {
  size_t lines = 0;
  for (char c : head) lines += c == '\n';
  // The request line and the blank line are not header lines.
  if (lines > kMaxRequestHeadLines + 2) return 431;
  int lengths = 0;
  bool unreadable = false;
  bool too_long = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (!same_name(name, "Content-Length")) return;
    ++lengths;
    uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') unreadable = true;
      if (c < '0' || c > '9' || n > payload_max_length) break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    unreadable = unreadable || value.empty();
    if (n > payload_max_length) too_long = true;
  });
  // Two lengths could be read two ways by two readers: refused, not guessed.
  if (lengths > 1 || unreadable) return 400;
  if (too_long) return 413;
  return 0;
}

bool has_chunked_body(std::string_view head) {
  bool chunked = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (!same_name(name, "Transfer-Encoding")) return;
    const size_t comma = value.rfind(',');
    chunked = same_name(trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  });
  return chunked;
}

int unchunk_request_body(platform::HttpConnection& conn, size_t& head_length, size_t payload_max_length,
                         int read_ms) {
  const std::string head(conn.data(), head_length);
  std::string rewritten = head.substr(0, head.find('\n') + 1);
  bool expects_continue = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (same_name(name, "Expect")) {
      expects_continue = same_name(value, "100-continue");
      return;
    }
    if (same_name(name, "Transfer-Encoding") || same_name(name, "Content-Length")) return;
    rewritten.append(name).append(": ").append(value).append("\r\n");
  });
  // The library would say this itself before reading; here the body is read first.
  if (expects_continue && !conn.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return 408;

  size_t at = head_length;  // offset in the connection's buffer
  auto have = [&](size_t n) {
    while (conn.pending() < at + n)
      if (!conn.read_more(read_ms)) return false;
    return true;
  };
  // One CRLF-ended line from `at`, without its end.
  auto line = [&](std::string& out) -> int {
    for (;;) {
      const std::string_view text(conn.data() + at, conn.pending() - at);
      const size_t end = text.find("\r\n");
      if (end != std::string_view::npos) {
        out.assign(text.substr(0, end));
        at += end + 2;
        return 0;
      }
      if (text.size() > kMaxChunkLineBytes) return 400;
      if (!conn.read_more(read_ms)) return 408;
    }
  };
  std::string body;
  std::string size_line;
  for (;;) {
    if (const int bad = line(size_line)) return bad;
    const std::string_view digits = trimmed(std::string_view(size_line).substr(0, size_line.find(';')));
    if (digits.empty() || digits.size() > 15) return digits.empty() ? 400 : 413;
    uint64_t size = 0;
    for (char c : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return 400;
      size = size * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (size == 0) break;
    if (size > payload_max_length - body.size()) return 413;
    if (!have(size + 2)) return 408;
    body.append(conn.data() + at, size);
    at += size;
    if (conn.data()[at] != '\r' || conn.data()[at + 1] != '\n') return 400;
    at += 2;
  }
  // Trailer fields, if any, are dropped; the blank line ends the body.
  for (std::string trailer = "x"; !trailer.empty();)
    if (const int bad = line(trailer)) return bad;
  rewritten += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  conn.replace_front(at, rewritten + body);
  head_length = rewritten.size();
  return 0;
}

bool GuardedServer::raise_backlog() { return platform::tcp_set_listen_backlog(svr_sock_, kListenBacklog); }

bool GuardedServer::bind_to_port(const std::string& host, int port, int socket_flags) {
  return httplib::Server::bind_to_port(host, port, socket_flags) && raise_backlog();
}

int GuardedServer::bind_to_any_port(const std::string& host, int socket_flags) {
  const int port = httplib::Server::bind_to_any_port(host, socket_flags);
  return port > 0 && raise_backlog() ? port : -1;
}

bool GuardedServer::listen(const std::string& host, int port, int socket_flags) {
  return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

size_t GuardedServer::connections_served(const std::string& address) {
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.open;
}

GuardedServer& GuardedServer::set_request_head_deadline(int ms) {
  head_deadline_ms_ = ms;
  return *this;
}

bool GuardedServer::library_request(platform::HttpConnection& conn, bool close_connection, bool& connection_closed) {
  return process_request(conn, close_connection, connection_closed, nullptr);
}

bool GuardedServer::serve_connection(platform::HttpConnection& conn) {
  return request_loop(conn, [this](platform::HttpConnection& c, size_t, bool close_connection, bool& closed) {
    return library_request(c, close_connection, closed);
  });
}

bool GuardedServer::request_loop(platform::HttpConnection& conn, const RequestHandler& handle) {
  using HeadRead = platform::HttpConnection::HeadRead;
  const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  const std::string peer = platform::tcp_peer_address(conn.socket());
  const auto opened = std::chrono::steady_clock::now();
  bool served_one = false;
  // Its share of connections is this address's to use: one that only idles makes room.
  auto give_way = [&] {
    if (!served_one && std::chrono::steady_clock::now() - opened < std::chrono::milliseconds(kSilentGiveWayMs))
      return false;
    return others_waiting(peer);
  };
  bool ret = false;
  for (size_t count = keep_alive_max_count_; count > 0 && !stopping(); --count) {
    size_t head_length = 0;
    const HeadRead got = conn.read_head(idle_ms, head_deadline_ms_, kMaxRequestHeadBytes,
                                        [this] { return stopping(); }, give_way, head_length);
    if (got == HeadRead::kIdle || got == HeadRead::kPeerGone) break;
    int refused = got == HeadRead::kTooSlow ? 408 : got == HeadRead::kTooLarge ? 431 : 0;
    if (refused == 0) refused = request_head_problem(std::string_view(conn.data(), head_length), payload_max_length_);
    if (refused == 0 && has_chunked_body(std::string_view(conn.data(), head_length)))
      refused = unchunk_request_body(conn, head_length, payload_max_length_, read_ms);
    if (refused != 0) {
      conn.send_all(closing_answer(refused));
      break;
    }
    bool connection_closed = false;
    ret = handle(conn, head_length, count == 1, connection_closed);
    served_one = true;
    if (!ret || connection_closed) break;
  }
  return ret;
}

bool GuardedServer::others_waiting(const std::string& address) {
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(address);
  return it != addresses_.end() && !it->second.waiting.empty();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  platform::PipeSignalHeld no_pipe_signal;
  const std::string peer = platform::tcp_peer_address(sock);
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(addresses_mutex_);
    Address& a = addresses_[peer];
    if (a.open < kMaxConnectionsPerAddress) {
      ++a.open;
      admitted = true;
    } else if (a.waiting.size() < kMaxWaitingPerAddress) {
      a.waiting.push_back(sock);  // served by the thread that ends one of its others
      return true;
    }
  }
  if (!admitted) {
    platform::tcp_close_connection(sock);
    return false;
  }
  const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
  bool ret = false;
  for (;;) {
    {
      platform::HttpConnection conn(sock, read_ms, write_ms);
      ret = serve_connection(conn);
    }
    platform::tcp_close_connection(sock);
    // The next waiting connection of the same address takes this one's place.
    std::lock_guard<std::mutex> lock(addresses_mutex_);
    Address& a = addresses_[peer];
    if (!a.waiting.empty()) {
      sock = a.waiting.front();
      a.waiting.pop_front();
      continue;
    }
    if (--a.open == 0) addresses_.erase(peer);
    break;
  }
  return ret;
}

}  // namespace httpserver
