#include "platform/net/tcp_connect.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace {
void set_blocking(int s, bool blocking) {
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

SocketHandle connect_first(const addrinfo* ai, int timeout_ms, ConnectFailure& why, int& error) {
  int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (s < 0) {
    why = ConnectFailure::kSocket;
    error = errno;
    return kNoSocket;
  }
  set_blocking(s, false);
  int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
  if (r != 0 && errno != EINPROGRESS) {
    error = errno;
    why = error == ECONNREFUSED ? ConnectFailure::kRefused : ConnectFailure::kOther;
    ::close(s);
    return kNoSocket;
  }
  if (r != 0) {
    pollfd p{s, POLLOUT, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) {
      why = ConnectFailure::kTimedOut;
      ::close(s);
      return kNoSocket;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (ready < 0 || so_error != 0) {
      error = ready < 0 ? errno : so_error;
      why = error == ECONNREFUSED ? ConnectFailure::kRefused : ConnectFailure::kOther;
      ::close(s);
      return kNoSocket;
    }
  }
  set_blocking(s, true);
  // A peer that stops reading cannot hold a sender longer than the time-out.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}
}  // namespace

SocketHandle tcp_connect(const std::string& host, int port, int timeout_ms, ConnectFailure& why,
                         int& error) {
  why = ConnectFailure::kNone;
  error = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    why = ConnectFailure::kLookup;
    return kNoSocket;
  }
  // The list is freed on every path, failures included.
  SocketHandle s = connect_first(list, timeout_ms, why, error);
  freeaddrinfo(list);
  return s;
}

long tcp_send(SocketHandle s, const char* data, std::size_t size) {
  ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
  return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

long tcp_receive(SocketHandle s, char* buffer, std::size_t capacity, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return -1;
  ssize_t n = ::recv(s, buffer, capacity, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

}  // namespace platform
