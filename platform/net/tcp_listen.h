#pragma once
#include <cstdint>
#include <string>

#include "platform/net/udp_multicast.h"

// A plain IPv4 TCP listening socket.
namespace platform {

SocketHandle tcp_open();
bool tcp_bind_any(SocketHandle s, uint16_t port);
bool tcp_listen(SocketHandle s, int backlog);
// Blocks for the next connection; kNoSocket when accept fails.
SocketHandle tcp_accept(SocketHandle s, std::string& peer_ip);
// The port a socket is bound to (0 when unknown); lets tests bind port 0.
uint16_t bound_port(SocketHandle s);

}  // namespace platform
