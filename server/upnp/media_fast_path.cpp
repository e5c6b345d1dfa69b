#include "server/upnp/media_fast_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "server/upnp/media_serving.h"
#include "shared/http/status_text.h"

namespace {

// A request head longer than this is left to the library, which answers it as it sees fit.
constexpr size_t kFastHeadMaxBytes = 8192;
// How often an idle keep-alive connection looks whether the server is stopping.
constexpr int kIdleSliceMs = 50;
// Range bounds longer than this are left to the library's own reading of the header.
constexpr size_t kFastRangeMaxDigits = 18;
// One sendfile call at most: no buffer of ours holds the bytes, so the limit only keeps
// a fast reader from holding the file's pages in one long call.
constexpr size_t kSendfileMaxBytes = 4u << 20;

int poll_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
  }
}

int timeout_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void socket_address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// The connection as the library's request processing sees it: bytes already read for
// the head come first, then the socket, with the server's read and write time-outs.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return pending() > 0 || poll_for(fd_, POLLIN, read_ms_) > 0; }
  bool is_writable() const override { return poll_for(fd_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pending() > 0) {
      const size_t n = std::min(size, pending());
      buffer_.copy(ptr, n, used_);
      consume(n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!is_readable()) return -1;
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override { return send_some(ptr, size, 0); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Reads until the buffer holds a whole request head; its length with the blank line,
  // or 0 when the peer went, the read timed out or the head is too long for us.
  size_t fill_head() {
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n", used_);
      if (end != std::string::npos) return end + 4 - used_;
      if (pending() >= kFastHeadMaxBytes) return 0;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        peer_gone_ = pending() == 0;
        return 0;
      }
      if (n < 0) {
        if (errno != EINTR && poll_for(fd_, POLLIN, read_ms_) <= 0) return 0;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool has_pending() const { return pending() > 0; }
  // The peer closed its side with no request begun: nothing is left to answer.
  bool peer_gone() const { return peer_gone_; }
  const char* head() const { return buffer_.data() + used_; }
  void consume(size_t n) {
    used_ += n;
    if (used_ == buffer_.size()) {
      buffer_.clear();
      used_ = 0;
    }
  }

  // Everything, or false when the peer went or did not read within the write time-out.
  bool send_all(const std::string& bytes, int flags) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send_some(bytes.data() + done, bytes.size() - done, flags);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Copies `length` bytes of `file` from `offset` in the kernel. `sent` counts what went.
  enum class FileSend { kDone, kPeerGone, kReadFailed };
  FileSend send_file(int file, uint64_t offset, uint64_t length, uint64_t& sent) {
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kSendfileMaxBytes));
      const ssize_t n = ::sendfile(fd_, file, &at, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_writable()) return FileSend::kPeerGone;
        continue;
      }
      if (n < 0) return errno == EPIPE || errno == ECONNRESET ? FileSend::kPeerGone : FileSend::kReadFailed;
      if (n == 0) return FileSend::kReadFailed;  // the file is shorter than it was
      sent += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return FileSend::kDone;
  }

 private:
  size_t pending() const { return buffer_.size() - used_; }

  ssize_t send_some(const char* ptr, size_t size, int flags) {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, flags | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!is_writable()) return -1;
    }
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  std::string buffer_;
  size_t used_ = 0;
  bool peer_gone_ = false;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_word(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }

// The routes' own form, "/media/<16 hex>.<word characters>" or the same under "/art/",
// checked by hand: a regular expression here costs more than the rest of the head.
bool media_or_art_target(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/media/"), std::string_view("/art/")}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.size() < 18 || rest[16] != '.') return false;
    if (!std::all_of(rest.begin(), rest.begin() + 16, is_hex)) return false;
    return std::all_of(rest.begin() + 17, rest.end(), is_word);
  }
  return false;
}

// A single range the library would also accept ("a-b", "a-" or "-b"); anything else,
// several ranges included, is the library's to read.
bool simple_range(const std::string& value) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.compare(0, kUnit.size(), kUnit) != 0) return false;
  const size_t dash = value.find('-', kUnit.size());
  if (dash == std::string::npos) return false;
  const std::string a = value.substr(kUnit.size(), dash - kUnit.size());
  const std::string b = value.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return s.size() <= kFastRangeMaxDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || !digits(b) || (a.empty() && b.empty())) return false;
  return a.empty() || b.empty() || std::stoull(a) <= std::stoull(b);
}

bool parse_head(const char* data, size_t size, httplib::Request& req) {
  const std::string_view head(data, size - 2);  // keeps one CRLF after the last line
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method != "GET" && method != "HEAD") return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (!media_or_art_target(target)) return false;
  for (size_t at = eol + 2; at < head.size();) {
    eol = head.find("\r\n", at);
    const std::string_view field = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos || field[0] == ' ' || field[0] == '\t') return false;
    size_t v = colon + 1;
    while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) ++v;
    size_t e = field.size();
    while (e > v && (field[e - 1] == ' ' || field[e - 1] == '\t')) --e;
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(field.substr(v, e - v)));
  }
  // A request body is the library's to read.
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return false;
  if (req.has_header("Range") && !simple_range(req.get_header_value("Range"))) return false;
  req.method = method;
  req.version = version;
  req.target = target;
  req.path = req.target;
  return true;
}

// sendfile has no MSG_NOSIGNAL: a peer gone under it must not end the process, so the
// signal is held back on this thread while the connection lasts and dropped at its end.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

bool MediaFastServer::process_and_close_socket(socket_t sock) {
  PipeSignalHeld no_pipe_signal;
  const int flags = ::fcntl(sock, F_GETFL, 0);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  Connection conn(sock, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                  timeout_ms(write_timeout_sec_, write_timeout_usec_));
  bool ret = false;
  MediaFileReuse kept_file;
  std::string remote_addr, local_addr;
  int remote_port = -1, local_port = -1;
  for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    // Idle between requests for at most the keep-alive time-out.
    if (!conn.has_pending()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
      int ready = 0;
      while (svr_sock_ != INVALID_SOCKET && (ready = poll_for(sock, POLLIN, kIdleSliceMs)) == 0 &&
             std::chrono::steady_clock::now() < give_up) {
      }
      if (ready <= 0) break;
    }
    const bool close_connection = count == 1;
    bool connection_closed = false;
    const size_t head_length = conn.fill_head();
    httplib::Request req;
    if (head_length == 0 && conn.peer_gone()) break;
    if (head_length == 0 || !parse_head(conn.head(), head_length, req)) {
      ret = process_request(conn, close_connection, connection_closed, nullptr);
      if (!ret || connection_closed) break;
      continue;
    }
    conn.consume(head_length);

    if (remote_port < 0) {
      conn.get_remote_ip_and_port(remote_addr, remote_port);
      conn.get_local_ip_and_port(local_addr, local_port);
    }
    req.remote_addr = remote_addr;
    req.remote_port = remote_port;
    req.local_addr = local_addr;
    req.local_port = local_port;
    const std::string connection = req.get_header_value("Connection");
    if (connection == "close" || (req.version == "HTTP/1.0" && connection != "Keep-Alive"))
      connection_closed = true;

    httplib::Response res;
    DirectMediaBody body;
    body.reuse = &kept_file;
    try {
      if (req.path.compare(0, 7, "/media/") == 0)
        answer_media(req, res, &body);
      else
        answer_art(req, res, &body);
    } catch (...) {
      res = httplib::Response();
      body = DirectMediaBody();
      res.status = 500;
    }
    // Several ranges never reach here; a provider would be a fault of ours, not the client's.
    if (res.content_provider_) {
      res = httplib::Response();
      res.status = 500;
      connection_closed = true;
    }

    if (close_connection || connection == "close")
      res.set_header("Connection", "close");
    else
      res.set_header("Keep-Alive", "timeout=" + std::to_string(keep_alive_timeout_sec_) +
                                       ", max=" + std::to_string(keep_alive_max_count_));
    res.set_header("Content-Length", std::to_string(body.file ? body.length : res.body.size()));
    const bool head_only = req.method == "HEAD";
    if (head_only && !res.has_header("Accept-Ranges")) res.set_header("Accept-Ranges", "bytes");
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + http_status_text(res.status, "Internal Server Error") + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    const bool with_file = body.file && !head_only && body.length > 0;
    if (!head_only) out += res.body;
    if (!conn.send_all(out, 0)) break;
    ret = true;
    if (body.file) {
      httpserver::OpenFile& file = *body.file;
      bool complete = true;
      if (with_file) {
        uint64_t sent = 0;
        const auto how = conn.send_file(file.handle, body.fileOffset, body.length, sent);
        if (!file.logName.empty()) file.bytesSent += sent;
        complete = how == Connection::FileSend::kDone;
        file.readFailed = how == Connection::FileSend::kReadFailed;
      }
      log_transfer_end(file, complete);
      if (!complete) {
        ret = false;
        break;
      }
    }
    if (connection_closed || close_connection) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}
