#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/resolve.h"

namespace platform {

// The local IPv4 address the routing table would use towards remote_ip (a UDP connect:
// nothing is sent). Empty when there is no route.
std::string route_source_address(const std::string& remote_ip, uint16_t port);

// Every address, IPv4 and IPv6, of this machine's interfaces (of the calling thread's
// network namespace); empty when they cannot be read.
std::vector<IpAddress> local_interface_addresses();

}  // namespace platform
