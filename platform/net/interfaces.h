#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The local IPv4 address the routing table would use towards remote_ip (a UDP connect:
// nothing is sent). Empty when there is no route.
std::string route_source_address(const std::string& remote_ip, uint16_t port);

}  // namespace platform
