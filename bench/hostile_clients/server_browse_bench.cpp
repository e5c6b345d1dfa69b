// Browse of the media server beside hostile clients; see hostile_bench.h.
#include <memory>
#include <thread>

#include "bench/hostile_clients/hostile_bench.h"
#include "server/library/library_state.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/server_http.h"

// Measures Browse on a media server running in this process, with its listening loop on a second
// thread. The snapshot, the ContentDirectory link and the routes are set up before the port is
// bound, so the first request finds them all. The main thread then drives the benchmark and
// finally stops the server so that the join can return.
int main() {
  // An empty index keeps the answer small, so the times reflect connection handling more than the
  // listing of a library.
  library::publish_snapshot(std::make_shared<library::Index>());
  server_route_links().content_directory = content_directory_dispatch;
  ServerConfig cfg;
  MediaFastServer server;
  configure_server_http(server);
  register_server_routes(server, cfg);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  // The length is taken from the finished body, so editing the XML needs no change here.
  const std::string request =
      "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
      "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nConnection: close\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  hostilebench::run("Browse", port, request, "POST /ctl/ContentDirectory HTTP/1.1\r\n",
                   [&](const std::string& a) { return server.connections_served(a); });
  server.stop();
  thread.join();
}
