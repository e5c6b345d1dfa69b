#include "platform/net/http_connection.h"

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
#include <cstring>
#include <string_view>

namespace platform {

namespace {

// One sendfile call at most: no buffer of ours holds the bytes, so the limit only keeps
// a fast reader from holding the file's pages in one long call.
constexpr size_t kSendfileMaxBytes = 4u << 20;
constexpr size_t kReadPiece = 4096;
// How often a wait looks whether the server is stopping.
constexpr int kStopSliceMs = 50;

using Clock = std::chrono::steady_clock;

int poll_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
  }
}

int ms_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The length of the head up to its blank line ("\r\n\r\n", or a bare "\n\n" that the
// library then refuses), or 0 while there is none.
size_t head_end(std::string_view text, size_t from) {
  for (size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return 0;
}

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

}  // namespace

HttpConnection::HttpConnection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool HttpConnection::is_readable() const { return pending() > 0 || poll_for(fd_, POLLIN, read_ms_) > 0; }
bool HttpConnection::is_writable() const { return poll_for(fd_, POLLOUT, write_ms_) > 0; }

ssize_t HttpConnection::read(char* ptr, size_t size) {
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

ssize_t HttpConnection::write(const char* ptr, size_t size) { return send_some(ptr, size); }

void HttpConnection::get_remote_ip_and_port(std::string& ip, int& port) const { socket_address(fd_, true, ip, port); }
void HttpConnection::get_local_ip_and_port(std::string& ip, int& port) const { socket_address(fd_, false, ip, port); }

bool HttpConnection::read_more(int timeout_ms) {
  char chunk[kReadPiece];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (errno != EINTR && poll_for(fd_, POLLIN, timeout_ms) <= 0) return false;
  }
}

HttpConnection::HeadRead HttpConnection::read_head(int idle_ms, int deadline_ms, size_t max_bytes,
                                                   const std::function<bool()>& stop,
                                                   const std::function<bool()>& give_way, size_t& head_length) {
  head_length = 0;
  if (pending() == 0) {
    // Idle between requests, looking now and then whether the server is stopping.
    const auto give_up = Clock::now() + std::chrono::milliseconds(idle_ms);
    for (;;) {
      if ((stop && stop()) || (give_way && give_way())) return HeadRead::kIdle;
      const int left = ms_until(give_up);
      if (left == 0) return HeadRead::kIdle;
      const int ready = poll_for(fd_, POLLIN, std::min(left, kStopSliceMs));
      if (ready < 0) return HeadRead::kPeerGone;
      if (ready > 0) break;
    }
    if (!read_more(0)) return HeadRead::kPeerGone;
  }
  // The whole head within the deadline, however its bytes are spread out in time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  size_t searched = 0;
  for (;;) {
    const std::string_view have(data(), pending());
    const size_t end = head_end(have, searched > 2 ? searched - 2 : 0);
    if (end != 0 && end <= max_bytes) {
      head_length = end;
      return HeadRead::kComplete;
    }
    if (have.size() >= max_bytes) return HeadRead::kTooLarge;
    searched = have.size();
    if (stop && stop()) return HeadRead::kTooSlow;
    const int left = ms_until(deadline);
    if (left == 0) return HeadRead::kTooSlow;
    if (!read_more(std::min(left, kStopSliceMs))) {
      if (ms_until(deadline) > 0 && poll_for(fd_, POLLIN, 0) == 0) continue;  // only a quiet slice
      return ms_until(deadline) == 0 ? HeadRead::kTooSlow : HeadRead::kPeerGone;
    }
  }
}

void HttpConnection::consume(size_t n) {
  used_ += std::min(n, pending());
  if (used_ == buffer_.size()) {
    buffer_.clear();
    used_ = 0;
  }
}

void HttpConnection::replace_front(size_t n, const std::string& bytes) {
  n = std::min(n, pending());
  buffer_.replace(used_, n, bytes);
}

bool HttpConnection::send_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send_some(bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

HttpConnection::FileSend HttpConnection::send_file(int file, uint64_t offset, uint64_t length, uint64_t& sent) {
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

ssize_t HttpConnection::send_some(const char* ptr, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!is_writable()) return -1;
  }
}

bool tcp_set_listen_backlog(int fd, int backlog) {
  // Listening again on a listening socket only changes its queue.
  return ::listen(fd, backlog) == 0;
}

std::string tcp_peer_address(int fd) {
  std::string ip;
  int port = 0;
  socket_address(fd, true, ip, port);
  return ip;
}

void tcp_close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

static_assert(sizeof(sigset_t) <= 256, "the saved mask must fit");

PipeSignalHeld::PipeSignalHeld() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, reinterpret_cast<sigset_t*>(saved_));
}

PipeSignalHeld::~PipeSignalHeld() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

}  // namespace platform
