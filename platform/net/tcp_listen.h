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
// A non-blocking listening socket on an IPv4 address (a dotted text or a name; "0.0.0.0"
// for every address) with address reuse only; port 0 picks a free one. kNoSocket when it
// cannot be had.
SocketHandle tcp_listen_on(const std::string& host, uint16_t port, int backlog);
// The next connection waiting on a non-blocking listener, itself non-blocking with
// Nagle's delay off; kNoSocket when none waits.
SocketHandle tcp_accept_waiting(SocketHandle s, std::string& peer_ip);
// The port a socket is bound to (0 when unknown); lets tests bind port 0.
uint16_t bound_port(SocketHandle s);
// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and closed); 0 when
// none could be had.
uint16_t pick_free_loopback_port();

}  // namespace platform
