#pragma once
#include <httplib.h>

#include "shared/http/guarded_server.h"

// The media server's HTTP server. GET and HEAD of "/media/..." and "/art/..." with at
// most one byte range are answered here, the file sent straight to the socket by the
// kernel; every other request on the connection goes to the library's own processing,
// which reads it from the same buffered connection, so keep-alive mixes both freely.
class MediaFastServer : public httpserver::GuardedServer {
 private:
  std::unique_ptr<httpserver::ConnectionState> new_connection_state() override;
  bool serve_request(platform::HttpConnection& conn, httpserver::ConnectionState* state, size_t head_length,
                     bool close_connection, bool& connection_closed) override;
};
