#include "shared/http/guarded_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "platform/net/tcp_listen.h"
#include "shared/http/status_text.h"
#include "shared/text/ascii.h"

namespace httpserver {

namespace {

// A chunk-size line or a trailer line longer than this is not a real client's.
constexpr size_t kMaxChunkLineBytes = 1024;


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

// The request line's method and path (the target without its query).
void request_line(std::string_view head, std::string_view& method, std::string_view& path) {
  const std::string_view line = head.substr(0, head.find('\r'));
  const size_t sp = line.find(' ');
  method = line.substr(0, sp);
  path = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  path = path.substr(0, path.find(' '));
  path = path.substr(0, path.find('?'));
}

// 415 when a body rule takes forms only and the request has a body of another type or
// of none, 413 when its declared length is over the rule's, else 0.
int body_rule_problem(std::string_view head, size_t max_bytes, bool forms_only) {
  std::string_view type;
  bool has_type = false;
  uint64_t length = 0;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (ascii_iequals(name, "Content-Type")) {
      has_type = true;
      type = trimmed(value.substr(0, value.find(';')));
    } else if (ascii_iequals(name, "Content-Length")) {
      for (char c : value) length = std::min<uint64_t>(length * 10 + static_cast<uint64_t>(c - '0'), UINT64_MAX / 16);
    }
  });
  // An empty body is nothing to parse, whatever it says it is.
  const bool has_body = length > 0 || has_chunked_body(head);
  if (forms_only && has_body && !(has_type && ascii_iequals(type, "application/x-www-form-urlencoded"))) return 415;
  return length > max_bytes ? 413 : 0;
}

bool has_field(std::string_view head, std::string_view wanted) {
  bool found = false;
  for_each_field(head, [&](std::string_view name, std::string_view) { found = found || ascii_iequals(name, wanted); });
  return found;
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
  bool codings = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    codings = codings || ascii_iequals(name, "Transfer-Encoding");
    if (!ascii_iequals(name, "Content-Length")) return;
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
  // Without chunked last, a request's body has no end a reader could find.
  if (codings && !has_chunked_body(head)) return 400;
  if (too_long) return 413;
  return 0;
}

bool has_chunked_body(std::string_view head) {
  bool chunked = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (!ascii_iequals(name, "Transfer-Encoding")) return;
    const size_t comma = value.rfind(',');
    chunked = ascii_iequals(trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  });
  return chunked;
}

int unchunk_request_body(platform::HttpConnection& conn, size_t& head_length, size_t payload_max_length,
                         int read_ms) {
  const std::string head(conn.data(), head_length);
  std::string rewritten = head.substr(0, head.find('\n') + 1);
  bool expects_continue = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (ascii_iequals(name, "Expect")) {
      expects_continue = ascii_iequals(value, "100-continue");
      return;
    }
    if (ascii_iequals(name, "Transfer-Encoding") || ascii_iequals(name, "Content-Length")) return;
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


namespace {

using Clock = std::chrono::steady_clock;
// How often the reading thread looks at deadlines when nothing else wakes it.
constexpr int kReadingSliceMs = 50;
// Connections taken from the listen queue per turn of the reading thread.
constexpr int kAcceptsPerTurn = 64;
// How long a worker that has answered waits on the connection for the next request before
// it hands the connection back: about a round trip and a client's turn, well below what
// a silent peer could hold a worker with.
constexpr int kNextRequestWaitMs = 2;

// The library's view of one of our connections.
class LibraryStream final : public httplib::Stream {
 public:
  explicit LibraryStream(platform::HttpConnection& conn) : conn_(conn) {}
  bool is_readable() const override { return conn_.wait_readable(); }
  bool is_writable() const override { return conn_.wait_writable(); }
  ssize_t read(char* ptr, size_t size) override { return conn_.read_some(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return conn_.write_some(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { conn_.remote_address(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { conn_.local_address(ip, port); }
  socket_t socket() const override { return conn_.socket(); }

 private:
  platform::HttpConnection& conn_;
};

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

struct GuardedServer::Connection {
  Connection(int fd, std::string address, int read_ms, int write_ms) : io(fd, read_ms, write_ms), peer(std::move(address)) {}
  platform::HttpConnection io;
  std::string peer;
  std::unique_ptr<ConnectionState> state;
  Clock::time_point waiting_since;  // when it began waiting for its next request
  Clock::time_point last_byte;      // when it last sent something, or began waiting
  Clock::time_point head_started;   // the first byte of the head being read
  size_t head_length = 0;
  size_t requests_left = 0;
  bool served_one = false;
};

GuardedServer::GuardedServer() = default;

GuardedServer::~GuardedServer() {
  stop();
  if (listen_fd_ >= 0) platform::close_socket_handle(listen_fd_);
}

bool GuardedServer::bind_to_port(const std::string& host, int port, int) {
  if (listen_fd_ >= 0) return false;
  listen_fd_ = platform::tcp_listen_on(host, static_cast<uint16_t>(port), kListenBacklog);
  return listen_fd_ >= 0;
}

int GuardedServer::bind_to_any_port(const std::string& host, int socket_flags) {
  return bind_to_port(host, 0, socket_flags) ? platform::bound_port(listen_fd_) : -1;
}

bool GuardedServer::listen(const std::string& host, int port, int socket_flags) {
  return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

bool GuardedServer::listen_after_bind() {
  if (listen_fd_ < 0 || stopping_.load()) return false;
  task_queue_.reset(new_task_queue ? new_task_queue() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT));
  // The library's content providers stop writing once this member says the server stops.
  svr_sock_ = listen_fd_;
  running_.store(true);
  poll_loop();
  platform::close_socket_handle(listen_fd_);
  listen_fd_ = -1;
  // Workers end their requests and close; nothing comes back to a reader that has gone.
  task_queue_->shutdown();
  task_queue_.reset();
  std::vector<std::unique_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    left.swap(incoming_);
  }
  for (auto& c : reading_) left.push_back(std::move(c));
  reading_.clear();
  for (auto& c : left) finish(std::move(c));
  {
    std::lock_guard<std::mutex> lock(addresses_mutex_);
    for (auto& [peer, a] : addresses_)
      for (int fd : a.waiting) platform::tcp_close_connection(fd);
    addresses_.clear();
  }
  running_.store(false);
  return true;
}

void GuardedServer::stop() {
  stopping_.store(true);
  svr_sock_ = INVALID_SOCKET;
  poll_.wake();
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

GuardedServer& GuardedServer::set_head_reading_limit(size_t count) {
  head_reading_limit_ = std::max<size_t>(count, 1);
  return *this;
}

GuardedServer& GuardedServer::limit_bodies(const std::string& path, size_t max_bytes, bool forms_only) {
  body_rules_.push_back({path, max_bytes, forms_only});
  return *this;
}

const GuardedServer::BodyRule* GuardedServer::rule_for(std::string_view path) const {
  const BodyRule* best = nullptr;
  for (const BodyRule& r : body_rules_) {
    const bool below = !r.path.empty() && r.path.back() == '/' && path.substr(0, r.path.size()) == r.path;
    if ((below || path == r.path) && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

std::unique_ptr<GuardedServer::Connection> GuardedServer::open_connection(int fd, const std::string& peer) {
  auto c = std::make_unique<Connection>(fd, peer, to_ms(read_timeout_sec_, read_timeout_usec_),
                                        to_ms(write_timeout_sec_, write_timeout_usec_));
  c->state = new_connection_state();
  c->requests_left = keep_alive_max_count_;
  c->waiting_since = c->last_byte = Clock::now();
  return c;
}

bool GuardedServer::others_waiting(const std::string& address) {
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(address);
  return it != addresses_.end() && !it->second.waiting.empty();
}

void GuardedServer::accept_waiting(std::vector<std::unique_ptr<Connection>>& whole) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    std::string peer;
    const int fd = platform::tcp_accept_waiting(listen_fd_, peer);
    if (fd < 0) return;
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(addresses_mutex_);
      Address& a = addresses_[peer];
      if (a.open < kMaxConnectionsPerAddress) {
        ++a.open;
        admitted = true;
      } else if (a.waiting.size() < kMaxWaitingPerAddress) {
        a.waiting.push_back(fd);  // taken in when one of its others ends
        continue;
      }
    }
    if (!admitted) {
      platform::tcp_close_connection(fd);
      continue;
    }
    std::unique_ptr<Connection> c = open_connection(fd, peer);
    // A request mostly comes with its connection: read now rather than a poll later.
    if (c->io.read_available(kMaxRequestHeadBytes) == platform::HttpConnection::Fill::kGot) {
      c->head_started = c->last_byte;
      bool too_large = false;
      c->head_length = c->io.complete_head(kMaxRequestHeadBytes, too_large);
      if (c->head_length > 0) {
        whole.push_back(std::move(c));
        continue;
      }
    }
    take_in(std::move(c));
  }
}

void GuardedServer::take_in(std::unique_ptr<Connection> c) {
  if (reading_.size() >= head_reading_limit_) {
    auto longest = std::min_element(reading_.begin(), reading_.end(),
                                    [](const auto& a, const auto& b) { return a->last_byte < b->last_byte; });
    std::unique_ptr<Connection> out = std::move(*longest);
    reading_.erase(longest);
    finish(std::move(out));
  }
  reading_.push_back(std::move(c));
}

void GuardedServer::poll_loop() {
  const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  std::vector<int> fds;
  std::vector<char> ready;
  while (!stopping_.load()) {
    fds.clear();
    fds.push_back(listen_fd_);
    for (const auto& c : reading_) fds.push_back(c->io.socket());
    poll_.wait(fds, ready, kReadingSliceMs);
    if (stopping_.load()) break;
    // The reading list is taken as it was polled; newcomers join it afterwards.
    std::vector<std::unique_ptr<Connection>> polled;
    polled.swap(reading_);
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> whole;
    for (size_t i = 0; i < polled.size(); ++i) {
      std::unique_ptr<Connection>& c = polled[i];
      bool gone = false;
      if (ready[i + 1]) {
        const bool was_empty = !c->io.has_pending();
        const auto got = c->io.read_available(kMaxRequestHeadBytes);
        gone = got == platform::HttpConnection::Fill::kGone;
        if (got == platform::HttpConnection::Fill::kGot) {
          c->last_byte = now;
          if (was_empty) c->head_started = now;
        }
      }
      bool too_large = false;
      const size_t head = c->io.complete_head(kMaxRequestHeadBytes, too_large);
      int refused = 0;
      if (head > 0) {
        c->head_length = head;
        whole.push_back(std::move(c));
        continue;
      }
      if (too_large) {
        refused = 431;
      } else if (c->io.has_pending() && now - c->head_started >= std::chrono::milliseconds(head_deadline_ms_)) {
        refused = 408;
      } else if (!c->io.has_pending() && !gone) {
        const auto waited = now - c->waiting_since;
        // Its share of connections is this address's to use: one that only idles makes room.
        const bool give_way = (c->served_one || waited >= std::chrono::milliseconds(kSilentGiveWayMs)) &&
                              others_waiting(c->peer);
        if (!give_way && waited < std::chrono::milliseconds(idle_ms)) {
          reading_.push_back(std::move(c));
          continue;
        }
        gone = true;
      } else if (!gone) {
        reading_.push_back(std::move(c));
        continue;
      }
      // A peer that reads nothing must not hold up this thread.
      if (refused != 0) c->io.send_without_waiting(closing_answer(refused));
      finish(std::move(c));
    }
    if (ready[0]) accept_waiting(whole);
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard<std::mutex> lock(incoming_mutex_);
      arrived.swap(incoming_);
    }
    for (auto& c : arrived) {
      bool too_large = false;
      c->head_length = c->io.complete_head(kMaxRequestHeadBytes, too_large);
      if (c->head_length > 0)
        whole.push_back(std::move(c));
      else
        take_in(std::move(c));
    }
    for (auto& c : whole) {
      auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(c));
      task_queue_->enqueue([this, held] { serve(std::move(*held)); });
    }
  }
}

void GuardedServer::finish(std::unique_ptr<Connection> c) {
  const std::string peer = c->peer;
  platform::tcp_close_connection(c->io.socket());
  c.reset();
  int next = -1;
  {
    std::lock_guard<std::mutex> lock(addresses_mutex_);
    auto it = addresses_.find(peer);
    if (it == addresses_.end()) return;
    Address& a = it->second;
    if (!a.waiting.empty() && !stopping_.load()) {
      // The next waiting connection of the same address takes this one's place.
      next = a.waiting.front();
      a.waiting.pop_front();
    } else if (--a.open == 0) {
      addresses_.erase(it);
    }
  }
  if (next >= 0) hand_back(open_connection(next, peer));
}

void GuardedServer::hand_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming_.push_back(std::move(c));
  }
  poll_.wake();
}

void GuardedServer::serve(std::unique_ptr<Connection> c) {
  platform::PipeSignalHeld no_pipe_signal;
  for (;;) {
    if (!answer_one(*c) || stopping_.load()) break;
    bool too_large = false;
    c->head_length = c->io.complete_head(kMaxRequestHeadBytes, too_large);
    if (c->head_length > 0) continue;  // pipelined: answered here and now
    // A client that asks again at once (a reader of ranges, a page after a page) is
    // answered by this worker: the way through the poll thread and back costs two thread
    // switches a request. One that takes longer goes back to the poll thread.
    const auto asked_again = Clock::now();
    if (c->io.read_more(kNextRequestWaitMs)) {
      c->head_length = c->io.complete_head(kMaxRequestHeadBytes, too_large);
      if (c->head_length > 0) continue;
    }
    // Waiting for its next request holds no worker.
    c->waiting_since = c->last_byte = Clock::now();
    c->head_started = c->io.has_pending() ? asked_again : c->last_byte;
    hand_back(std::move(c));
    return;
  }
  finish(std::move(c));
}

bool GuardedServer::answer_one(Connection& c) {
  platform::HttpConnection& io = c.io;
  size_t head_length = c.head_length;
  const std::string_view head(io.data(), head_length);
  std::string_view method, path;
  request_line(head, method, path);
  const BodyRule* rule = rule_for(path);
  const size_t limit = rule ? std::min(rule->max_bytes, payload_max_length_) : payload_max_length_;
  int refused = request_head_problem(head, payload_max_length_);
  if (refused == 0 && rule) refused = body_rule_problem(head, limit, rule->forms_only);
  if (refused == 0 && has_chunked_body(head)) {
    refused = unchunk_request_body(io, head_length, limit, to_ms(read_timeout_sec_, read_timeout_usec_));
  } else if (refused == 0 && method != "GET" && method != "HEAD" && !has_field(head, "Content-Length") &&
             head.substr(head_length - 4) == "\r\n\r\n") {
    // No length and no chunks is an empty body, not one that lasts until the close.
    const std::string with_length = std::string(head.substr(0, head_length - 2)) + "Content-Length: 0\r\n\r\n";
    io.replace_front(head_length, with_length);
    head_length = with_length.size();
  }
  if (refused != 0) {
    io.send_all(closing_answer(refused));
    return false;
  }
  bool connection_closed = false;
  const bool last = c.requests_left <= 1;
  const bool ret = serve_request(io, c.state.get(), head_length, last, connection_closed);
  c.served_one = true;
  --c.requests_left;
  return ret && !connection_closed && !last;
}

bool GuardedServer::serve_request(platform::HttpConnection& conn, ConnectionState*, size_t, bool close_connection,
                                  bool& connection_closed) {
  return library_request(conn, close_connection, connection_closed);
}

bool GuardedServer::library_request(platform::HttpConnection& conn, bool close_connection, bool& connection_closed) {
  LibraryStream stream(conn);
  return process_request(stream, close_connection, connection_closed, nullptr);
}

}  // namespace httpserver
