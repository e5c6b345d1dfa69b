#pragma once
#include <cstdint>
#include <string>

#include "platform/net/udp_multicast.h"

// A plain IPv4 TCP listening socket.
namespace platform {

SocketHandle tcp_open();
// Binds with address reuse (never port sharing): a restart finds its port free even while
// connections of the process before it wait out their close, and a port another program
// listens on still fails.
bool tcp_bind_any(SocketHandle s, uint16_t port);
bool tcp_listen(SocketHandle s, int backlog);
// Blocks for the next connection; kNoSocket when accept fails.
SocketHandle tcp_accept(SocketHandle s, std::string& peer_ip);
// The port a socket is bound to (0 when unknown); lets tests bind port 0.
uint16_t bound_port(SocketHandle s);
// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and closed); 0 when
// none could be had.
uint16_t pick_free_loopback_port();

}  // namespace platform
