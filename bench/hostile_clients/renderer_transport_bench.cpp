// GetTransportInfo of the renderer beside hostile clients; see hostile_bench.h.
#include <thread>

#include "bench/hostile_clients/hostile_bench.h"
#include "renderer/upnp/http_server.h"
#include "shared/http/guarded_server.h"

// Runs the renderer's HTTP server inside this process on a free loopback port and has the shared
// benchmark send it one complete SOAP request over and over. Routes are in place before the port
// is bound, and the main thread waits until the server runs before measuring. The server has to be
// stopped before the join, since its thread stays in the listening call until then.
int main() {
  Config cfg;
  httpserver::GuardedServer server;
  configure_renderer_server(server);
  register_renderer_routes(server, cfg, "127.0.0.1");
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
      "</u:GetTransportInfo></s:Body></s:Envelope>";
  const std::string request =
      "POST /renderer/AVTransport HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
      "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\nConnection: close\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The slow clients get only the request line.
  hostilebench::run("GetTransportInfo", port, request, "POST /renderer/AVTransport HTTP/1.1\r\n",
                   [&](const std::string& a) { return server.connections_served(a); });
  server.stop();
  thread.join();
}
