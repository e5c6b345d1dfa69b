/*
 * Opens IPv4 TCP connections and moves bytes over them. stream_connect makes the socket
 * non-blocking just for the connect, so that poll can bound it, and hands it back blocking;
 * stream_set_timeouts then bounds later receives and sends. Addresses stay in network order
 * throughout, so what resolve_ipv4 gives can go straight to stream_connect.
 */
#include "platform/net/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool set_nonblocking(int s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Must run directly after the failed call, before anything else can change errno.
long io_failure() {
  // A socket time-out shows up as EAGAIN on a blocking socket.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT ? kIoTimedOut : kIoFailed;
}

}  // namespace

SocketHandle stream_connect(uint32_t address, uint16_t port, uint32_t timeout_ms,
                            StreamConnectResult& result, int& error) {
  // The early returns below rely on this default and set only `error`; a time-out leaves `error`
  // at 0.
  result = StreamConnectResult::kFailed;
  error = 0;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    result = StreamConnectResult::kNoSocket;
    error = errno;
    return kNoSocket;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = port;
  if (!set_nonblocking(s, true)) {
    error = errno;
    ::close(s);
    return kNoSocket;
  }
  int r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // EINPROGRESS is the normal answer of a non-blocking connect; a result of 0 means it finished at
  // once and needs no poll.
  if (r != 0 && errno != EINPROGRESS) {
    error = errno;
    ::close(s);
    return kNoSocket;
  }
  if (r != 0) {
    pollfd p{s, POLLOUT, 0};
    int ready;
    do {
      // A signal starts the wait again with the full timeout_ms, so the total can exceed it.
      ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      result = StreamConnectResult::kTimedOut;
      ::close(s);
      return kNoSocket;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable only means that the attempt ended, well or badly; SO_ERROR tells which. A refused
    // connection, for example, shows up here as ECONNREFUSED.
    if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      error = ready < 0 ? errno : so_error;
      ::close(s);
      return kNoSocket;
    }
  }
  set_nonblocking(s, false);
  result = StreamConnectResult::kConnected;
  return s;
}

bool stream_set_timeouts(SocketHandle s, uint32_t ms) {
  // 1500 ms becomes 1 s and 500000 us. With 0 both fields are zero, which the socket options take
  // as no time-out at all.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool stream_set_nodelay(SocketHandle s) {
  int on = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

long stream_receive(SocketHandle s, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(s, buffer, capacity, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return io_failure();
  }
}

long stream_send(SocketHandle s, const void* data, size_t size) {
  for (;;) {
    // May take fewer bytes than size, so the caller has to send the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return io_failure();
  }
}

void stream_shutdown(SocketHandle s) {
  // The descriptor number is not released here, so a thread still using it cannot hit a newly
  // opened one; stream_close is for when no thread uses it.
  if (s != kNoSocket) ::shutdown(s, SHUT_RDWR);
}

void stream_close(SocketHandle s) {
  if (s != kNoSocket) ::close(s);
}

bool parse_ipv4(const std::string& text, uint32_t& address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = a.s_addr;
  return true;
}

bool resolve_ipv4(const std::string& host, uint32_t& address) {
  // Dotted text is answered here without asking the resolver.
  if (parse_ipv4(host, address)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  // ai_family limits the list to IPv4, which makes this cast valid.
  address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return true;
}

}  // namespace platform
