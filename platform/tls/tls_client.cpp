/*
 * Wraps OpenSSL's client side for sockets that are already connected. A context fixes the lowest
 * protocol version and the trust settings, a handshake makes a connection from it, and reads and
 * writes then turn OpenSSL's outcomes into byte counts or the kIo codes. The verify flag given for
 * the handshake should match the context's, since the context decides whether a bad chain stops
 * it. OpenSSL's per-thread error queue is emptied around these calls, so that old entries do not
 * distort a later result.
 */
#include "platform/tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>

#include "platform/net/stream_socket.h"

namespace platform {

struct TlsContext {
  SSL_CTX* ctx;
};
struct TlsConnection {
  SSL* ssl;
};

namespace {

constexpr size_t kErrorText = 256;

int count_certificates(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

// Must run right after the failed call, while errno and the error queue still belong to it. A
// socket time-out shows up as a wanted retry or as EAGAIN, and both become kIoTimedOut.
long io_result(SSL* ssl, int r) {
  int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return kIoTimedOut;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kIoTimedOut;
  return kIoFailed;
}

}  // namespace

TlsContext* tls_context_create(bool verify, const std::string& ca_file, int* loaded) {
  if (loaded) *loaded = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // HTTP/1.0 bodies end with the connection; a missing close notification is not an error
  // here (the reader checks the announced length instead).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (verify) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const char* file = ca_file.empty() ? X509_get_default_cert_file() : ca_file.c_str();
    // A failed load does not fail the creation: its queued errors are dropped below, and *loaded
    // shows how many certificates there are.
    X509_STORE_load_file(store, file);
    if (ca_file.empty()) SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    if (loaded) *loaded = count_certificates(store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return new TlsContext{ctx};
}

void tls_context_free(TlsContext* context) {
  if (!context) return;
  SSL_CTX_free(context->ctx);
  delete context;
}

TlsConnection* tls_connect(TlsContext* context, SocketHandle socket, const std::string& name,
                           bool verify, TlsHandshakeFailure& failure, std::string& reason) {
  failure = TlsHandshakeFailure::kNone;
  reason.clear();
  ERR_clear_error();
  SSL* ssl = SSL_new(context->ctx);
  // SSL_set_fd leaves the socket with the caller: SSL_free does not close it, here or in tls_free.
  if (!ssl || SSL_set_fd(ssl, socket) != 1) {
    failure = TlsHandshakeFailure::kFailed;
    reason = "could not create the connection";
    SSL_free(ssl);
    return nullptr;
  }
  uint32_t literal = 0;
  bool is_ip = parse_ipv4(name, literal);
  if (!name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  // With an empty name the chain is still checked, but no name is.
  if (verify && !name.empty()) {
    if (is_ip)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    else
      SSL_set1_host(ssl, name.c_str());
  }
  if (SSL_connect(ssl) == 1) return new TlsConnection{ssl};

  long result = SSL_get_verify_result(ssl);
  // Without verify the result may still name a chain problem that did not stop the handshake, so
  // it counts as a rejection only with verify.
  if (verify && result != X509_V_OK) {
    failure = TlsHandshakeFailure::kRejected;
    reason = X509_verify_cert_error_string(result);
  } else {
    failure = TlsHandshakeFailure::kFailed;
    char text[kErrorText] = "";
    unsigned long e = ERR_get_error();
    if (e)
      ERR_error_string_n(e, text, sizeof text);
    else
      std::snprintf(text, sizeof text, "connection closed during the handshake");
    reason = text;
  }
  SSL_free(ssl);
  ERR_clear_error();
  return nullptr;
}

long tls_read(TlsConnection* connection, void* buffer, size_t capacity) {
  size_t got = 0;
  int r = SSL_read_ex(connection->ssl, buffer, capacity, &got);
  if (r == 1) return static_cast<long>(got);
  long v = io_result(connection->ssl, r);
  ERR_clear_error();
  return v;
}

long tls_write(TlsConnection* connection, const void* data, size_t size) {
  size_t put = 0;
  int r = SSL_write_ex(connection->ssl, data, size, &put);
  if (r == 1) return static_cast<long>(put);
  long v = io_result(connection->ssl, r);
  ERR_clear_error();
  return v;
}

void tls_free(TlsConnection* connection) {
  if (!connection) return;
  SSL_free(connection->ssl);
  delete connection;
}

}  // namespace platform
