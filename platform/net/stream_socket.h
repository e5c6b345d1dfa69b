#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/udp_multicast.h"

// Blocking IPv4 TCP client sockets for the engine's stream reader: a connect bounded by
// poll, then plain blocking I/O bounded by socket time-outs.
namespace platform {

// kNoSocket: no socket could be made, so nothing was tried.
enum class StreamConnectResult { kConnected, kFailed, kTimedOut, kNoSocket };

// Address and port in network order.
SocketHandle stream_connect(uint32_t address, uint16_t port, uint32_t timeout_ms,
                            StreamConnectResult& result, int& error);
// Receive and send time-outs; a blocked call then fails with kIoTimedOut.
bool stream_set_timeouts(SocketHandle s, uint32_t ms);
bool stream_set_nodelay(SocketHandle s);

constexpr long kIoFailed = -1;
constexpr long kIoTimedOut = -2;
// Bytes moved, 0 when the peer closed (receive only), or kIoFailed / kIoTimedOut.
long stream_receive(SocketHandle s, void* buffer, size_t capacity);
long stream_send(SocketHandle s, const void* data, size_t size);
// Wakes any thread blocked on the socket; the descriptor stays valid.
void stream_shutdown(SocketHandle s);
void stream_close(SocketHandle s);

// A dotted IPv4 address, else the first IPv4 address the name resolves to (network order).
bool resolve_ipv4(const std::string& host, uint32_t& address);
bool parse_ipv4(const std::string& text, uint32_t& address);

}  // namespace platform
