/*
 * Creates IPv4 TCP listening sockets and accepts connections from them, in two styles. One takes
 * separate open, bind, listen and accept calls, in that order, on a blocking socket. The other
 * does the set-up in tcp_listen_on, whose non-blocking listener goes with tcp_accept_waiting.
 * After a bind to port 0, bound_port tells which port the kernel chose.
 */
#include "platform/net/tcp_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/stream_socket.h"

namespace platform {

SocketHandle tcp_open() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoSocket : s;
}

bool tcp_bind_any(SocketHandle s, uint16_t port) {
  int one = 1;
  // The option has to be set before bind, because bind is where the kernel checks for an address
  // conflict.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool tcp_listen(SocketHandle s, int backlog) { return ::listen(s, backlog) == 0; }

SocketHandle tcp_accept(SocketHandle s, std::string& peer_ip) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  peer_ip = text;
  return c;
}

SocketHandle tcp_listen_on(const std::string& host, uint16_t port, int backlog) {
  uint32_t address = 0;
  if (!resolve_ipv4(host, address)) return kNoSocket;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return kNoSocket;
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Unlike the port, the address goes in without htonl: resolve_ipv4 delivers it in network byte
  // order.
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  // The chain stops at the first step that fails, so one close serves all three failures.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return s;
}

SocketHandle tcp_accept_waiting(SocketHandle s, std::string& peer_ip) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
  // for again here.
  const int c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // An empty queue (EAGAIN) ends here too, just like a real error.
  if (c < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  peer_ip = text;
  return c;
}

uint16_t bound_port(SocketHandle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t pick_free_loopback_port() {
  SocketHandle s = tcp_open();
  if (s == kNoSocket) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  uint16_t port = 0;
  // Port 0 makes the kernel assign a port. The caller gets its number, not a reservation: after
  // the close another program may bind it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = bound_port(s);
  close_socket_handle(s);
  return port;
}

}  // namespace platform
