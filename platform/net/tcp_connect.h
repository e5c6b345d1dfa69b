#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/udp_multicast.h"

// Blocking IPv4 TCP client sockets with bounded waits.
namespace platform {

enum class ConnectFailure { kNone, kLookup, kSocket, kTimedOut, kRefused, kOther };

// Resolves host (first IPv4 address only) and connects within timeout_ms. On failure
// returns kNoSocket with the reason and, for kOther, the error number.
SocketHandle tcp_connect(const std::string& host, int port, int timeout_ms, ConnectFailure& why,
                         int& error);
// One send call; returns the bytes sent, or minus the error number.
long tcp_send(SocketHandle s, const char* data, std::size_t size);
// Waits at most timeout_ms for data; returns the bytes read, 0 when the peer closed, -1 on
// an error or the time-out.
long tcp_receive(SocketHandle s, char* buffer, std::size_t capacity, int timeout_ms);

}  // namespace platform
