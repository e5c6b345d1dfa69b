/*
 * Opens, configures and uses IPv4 UDP sockets, with multicast membership and a choice of outgoing
 * interface. A failing socket, bind, option, poll, receive or send call stores its errno in a
 * per-thread variable, which last_socket_error hands out. A socket is opened first, then given its
 * options, then bound, since address reuse only helps a bind that comes after it.
 */
#include "platform/net/udp_multicast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// Each thread has its own slot, so a failure elsewhere cannot replace the number before it is
// read. Success does not reset it: it has meaning only right after a failure.
thread_local int t_last_error = 0;

// Made for `call == 0 || fail()`: it runs only when the call failed, while errno is still that
// call's, and supplies the false result.
bool fail() {
  t_last_error = errno;
  return false;
}
}  // namespace

int last_socket_error() { return t_last_error; }

void close_socket_handle(SocketHandle s) {
  if (s != kNoSocket) ::close(s);
}

bool is_ipv4_text(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

SocketHandle udp_open() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) t_last_error = errno;
  return s < 0 ? kNoSocket : s;
}

bool udp_set_reuse_address(SocketHandle s) {
  int one = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 || fail();
}

bool udp_bind_any(SocketHandle s, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || fail();
}

bool udp_join_group(SocketHandle s, const std::string& group, const std::string& interface_ip) {
  ip_mreq m{};
  // inet_pton returns 0 for malformed text without setting errno, so EINVAL is stored by hand.
  if (inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) {
    t_last_error = EINVAL;
    return false;
  }
  // INADDR_ANY leaves the choice of interface to the kernel; a non-empty interface_ip is parsed
  // over it.
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!interface_ip.empty() && inet_pton(AF_INET, interface_ip.c_str(), &m.imr_interface) != 1) {
    t_last_error = EINVAL;
    return false;
  }
  return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || fail();
}

bool udp_set_multicast_interface(SocketHandle s, const std::string& interface_ip) {
  in_addr a{};
  if (inet_pton(AF_INET, interface_ip.c_str(), &a) != 1) {
    t_last_error = EINVAL;
    return false;
  }
  return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 || fail();
}

int udp_receive(SocketHandle s, char* buffer, std::size_t capacity, int timeout_ms,
                std::string& from_ip, uint16_t& from_port) {
  pollfd p{s, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) {
    // A time-out (r is 0) leaves the stored error number as it was.
    if (r < 0) t_last_error = errno;
    return kReceiveNothing;
  }
  // MSG_DONTWAIT below keeps the wait bounded even if the datagram that poll announced is gone by
  // now, as when its checksum proves bad.
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // MSG_TRUNC reports the full length, so an over-long datagram is dropped, not cut.
  ssize_t n = ::recvfrom(s, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    t_last_error = errno;
    return kReceiveNothing;
  }
  // With a capacity of 1500 and a datagram of 2000 bytes, n is 2000 though only 1500 were stored;
  // the sender outputs stay untouched.
  if (static_cast<std::size_t>(n) > capacity) return kReceiveTooLong;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  from_ip = text;
  from_port = ntohs(from.sin_port);
  return static_cast<int>(n);
}

bool udp_send_to(SocketHandle s, const std::string& data, const std::string& ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  ssize_t n = ::sendto(s, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(data.size()) || fail();
}

}  // namespace platform
