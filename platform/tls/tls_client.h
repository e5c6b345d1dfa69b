#pragma once
#include <cstddef>
#include <string>

#include "platform/net/udp_multicast.h"

// TLS 1.2 or later over a connected socket, checked against the system's trusted
// certificates (or a given CA file) when verification is on.
namespace platform {

struct TlsContext;
struct TlsConnection;

// Null when TLS cannot be set up. With verify, *loaded gets the trusted certificates found.
TlsContext* tls_context_create(bool verify, const std::string& ca_file, int* loaded);
void tls_context_free(TlsContext* context);

enum class TlsHandshakeFailure { kNone, kRejected, kFailed };

// The name is sent for SNI unless it is an IPv4 literal; with verify it is checked against
// the certificate (IP entries for a literal, host names otherwise). On failure, reason holds
// the library's text for the rejection or the first queued error.
TlsConnection* tls_connect(TlsContext* context, SocketHandle socket, const std::string& name,
                           bool verify, TlsHandshakeFailure& failure, std::string& reason);
// Bytes read, 0 on a clean close, or kIoFailed / kIoTimedOut of stream_socket.h.
long tls_read(TlsConnection* connection, void* buffer, size_t capacity);
long tls_write(TlsConnection* connection, const void* data, size_t size);
// Frees without sending a close notification.
void tls_free(TlsConnection* connection);

}  // namespace platform
