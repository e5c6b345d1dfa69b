#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One address of either family, as a resolver gives it.
struct IpAddress {
  bool v6 = false;
  uint8_t bytes[16] = {};  // IPv4 in the first four
  std::string text() const;  // dotted IPv4 or the IPv6 text form
};

// Every address the name resolves to, in the resolver's order (any family, stream
// sockets); false when it resolves to none.
bool resolve_host(const std::string& host, std::vector<IpAddress>& out);
// A dotted IPv4 address exactly as inet_pton reads it.
bool parse_ipv4_text(const std::string& text, uint8_t out[4]);
// A dotted IPv4 address or an IPv6 text form (without brackets or zone).
bool parse_ip_text(const std::string& text, IpAddress& out);
bool operator==(const IpAddress& a, const IpAddress& b);

}  // namespace platform
