#include "renderer/upnp/http_server.h"

// The HTTP server comes with the UPnP device; until then the thread ends at once.
void renderer_http_server_thread(Config, std::string) {}
