/*
 * Opens IPv4 TCP client connections and moves bytes over them. A connect resolves the host, passes
 * the address to stream_connect and translates its result into a ConnectFailure; the handle it
 * returns is what the send and receive calls work on. Failures travel as return values: kNoSocket,
 * a negated errno or -1.
 */
#include "platform/net/tcp_connect.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/net/stream_socket.h"

namespace platform {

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
  // The cast holds because the hints ask for AF_INET only. Address and port are copied out, still
  // in network byte order, before freeaddrinfo releases the memory behind them.
  const auto* first = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  uint32_t address = first->sin_addr.s_addr;
  uint16_t net_port = first->sin_port;
  freeaddrinfo(list);

  StreamConnectResult result;
  SocketHandle s =
      stream_connect(address, net_port, static_cast<uint32_t>(timeout_ms), result, error);
  switch (result) {
    case StreamConnectResult::kConnected:
      break;
    case StreamConnectResult::kNoSocket:
      why = ConnectFailure::kSocket;
      return kNoSocket;
    case StreamConnectResult::kTimedOut:
      why = ConnectFailure::kTimedOut;
      return kNoSocket;
    case StreamConnectResult::kFailed:
      why = error == ECONNREFUSED ? ConnectFailure::kRefused : ConnectFailure::kOther;
      return kNoSocket;
  }
  // A peer that stops reading cannot hold a sender longer than the time-out.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // For a timeout_ms of 2500, tv holds 2 seconds and 500000 microseconds.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

long tcp_send(SocketHandle s, const char* data, std::size_t size) {
  // With MSG_NOSIGNAL, sending to a closed connection gives EPIPE, returned as -EPIPE, where a
  // SIGPIPE could otherwise end the process.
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
