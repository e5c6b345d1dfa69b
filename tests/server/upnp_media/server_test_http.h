#pragma once
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/host/server_config.h"
#include "server/upnp/server_http.h"

// The media server's routes on a free port of every IPv4 address, served from a thread.
struct ServerTestHttp {
  ServerConfig cfg;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  explicit ServerTestHttp(ServerConfig c = {}) : cfg(std::move(c)) {
    configure_server_http(server);
    register_server_routes(server, cfg);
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

// Sends `request` on a fresh loopback connection and returns everything the server
// answered until it closed or 5 s passed (the client library hides empty headers).
inline std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}
