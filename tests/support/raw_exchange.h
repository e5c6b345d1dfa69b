#pragma once
// A request sent as raw bytes, for checks the HTTP client library cannot make: it drops
// headers with empty values and never sends a malformed request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Sends `head` and then `body_bytes` filler bytes on a fresh loopback connection and
// returns everything the server answered until it closed or 5 s passed.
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
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}
