#pragma once
// A UDP socket for SSDP tests, on loopback unless another local interface address is
// given; joined to the group on port 1900 when `listen_group`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct SsdpProbe {
  int fd = -1;
  // A client probe sends from `source` (any address of loopback will do).
  explicit SsdpProbe(bool listen_group, const char* source = "127.0.0.1", const char* interface = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_group ? 1900 : 0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!listen_group) inet_pton(AF_INET, source, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    in_addr lo{};
    inet_pton(AF_INET, interface, &lo);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    if (listen_group) {
      ip_mreq m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      m.imr_interface = lo;
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  }
  ~SsdpProbe() { close(fd); }
  SsdpProbe(const SsdpProbe&) = delete;
  SsdpProbe& operator=(const SsdpProbe&) = delete;

  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void send_group(const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Sends `count` copies of `search` to the group as fast as the socket takes them while
  // counting the answers, and then for `settle_ms` more. `seconds` receives how long the
  // sending took.
  size_t flood(const std::string& search, int count, int settle_ms, double& seconds) const {
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t answers = 0;
    char buf[8192];
    auto drain = [&] {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        if (std::string(buf, static_cast<size_t>(n)).compare(0, 15, "HTTP/1.1 200 OK") == 0) ++answers;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      send_group(search);
      drain();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    answers += collect(settle_ms, "HTTP/1.1 200 OK").size();
    return answers;
  }

  // Every datagram that arrives within `ms` and starts with `prefix`.
  std::vector<std::string> collect(int ms, const std::string& prefix) const {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string d(buf, static_cast<size_t>(n));
      if (d.compare(0, prefix.size(), prefix) == 0) out.push_back(d);
    }
    return out;
  }
};

}  // namespace testsupport
