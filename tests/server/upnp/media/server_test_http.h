/*
 * Starts the server in the constructor, which returns only once the server is running, so a test
 * can connect at once; the destructor stops it and joins the thread before the members it uses go.
 */
#pragma once
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/base/server_config.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/server_http.h"
#include "tests/support/raw_exchange.h"

// The media server's routes on a free port of every IPv4 address, served from a thread.
struct ServerTestHttp {
  ServerConfig cfg;
  MediaFastServer server;
  std::thread thread;
  int port = 0;

  explicit ServerTestHttp(ServerConfig c = {}) : cfg(std::move(c)) {
    configure_server_http(server);
    register_server_routes(server, cfg);
    // The port is known only after the bind, so cfg.httpPort is filled in after the routes were
    // registered.
    port = server.bind_to_any_port("0.0.0.0");
    cfg.httpPort = port;
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~ServerTestHttp() {
    server.stop();
    thread.join();
  }
  httplib::Client client(const std::string& host = "127.0.0.1") const {
    httplib::Client c(host, port);
    c.set_read_timeout(5, 0);
    return c;
  }
};
