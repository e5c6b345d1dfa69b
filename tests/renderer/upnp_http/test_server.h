#pragma once
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "renderer/host/config.h"
#include "renderer/upnp/http_server.h"

// The renderer's routes on a free loopback port, served from a thread.
struct TestServer {
  Config cfg;
  httplib::Server server;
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
    server.stop();
    thread.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
};

// Sends `head` and then `body_bytes` filler bytes on a fresh connection and returns what
// the server answered (the client library drops headers with empty values, so some
// checks need the bytes as sent).
inline std::string raw_exchange(int port, const std::string& head, size_t body_bytes = 0) {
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
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk(1 << 20, 'x');
    while (body_bytes > 0) {
      size_t n = std::min(body_bytes, chunk.size());
      ssize_t sent = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      body_bytes -= static_cast<size_t>(sent);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}
