/*
 * Starts the routes in its constructor and ends them in its destructor, so a test only declares
 * one and asks it for clients.
 */
#pragma once
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "renderer/base/config.h"
#include "renderer/upnp/http_server.h"
#include "shared/http/guarded_server.h"
#include "tests/support/raw_exchange.h"

// The renderer's routes on a free loopback port, served from a thread.
struct TestServer {
  Config cfg;
  httpserver::GuardedServer server;
  std::thread thread;
  int port = 0;

  explicit TestServer(Config c) : cfg(std::move(c)) {
    configure_renderer_server(server);
    register_renderer_routes(server, cfg, "127.0.0.1");
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~TestServer() {
    while (!server.is_running()) std::this_thread::yield();
    // httplib ignores stop() until the server runs, so without the wait above a very short test
    // could leave the thread listening and hang in join().
    server.stop();
    thread.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
};
