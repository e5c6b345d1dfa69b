#pragma once
#include <httplib.h>

// The media server's HTTP server. GET and HEAD of "/media/..." and "/art/..." with at
// most one byte range are answered here, the file sent straight to the socket by the
// kernel; every other request on the connection goes to the library's own processing,
// which reads it from the same buffered connection, so keep-alive mixes both freely.
class MediaFastServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};
