/*
 * Turns names and address text into IpAddress values and back, using the system resolver and
 * inet_pton/inet_ntop. The v6 flag decides how many of the bytes count, so it is set along with
 * them.
 */
#include "platform/net/resolve.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

bool resolve_host(const std::string& host, std::vector<IpAddress>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeaddrinfo(list);
  return !out.empty();
}

bool parse_ipv4_text(const std::string& text, uint8_t out[4]) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

bool parse_ip_text(const std::string& text, IpAddress& out) {
  out = IpAddress{};
  if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) return true;
  // IPv6 is tried only after IPv4 failed; when both fail, out is left marked as v6.
  out.v6 = true;
  return inet_pton(AF_INET6, text.c_str(), out.bytes) == 1;
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  return a.v6 == b.v6 && std::memcmp(a.bytes, b.bytes, a.v6 ? 16 : 4) == 0;
}

}  // namespace platform
