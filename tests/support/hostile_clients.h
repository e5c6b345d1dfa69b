#pragma once
// Clients a hostile LAN host would run, for loopback servers only: raw requests from a
// chosen loopback address, connections that trickle a request head, a header flood,
// and many requests at once. Every one is bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/eventually.h"

namespace testsupport {

// Polls `done` until it holds or 5 s pass.
template <typename F>
bool wait_until(F&& done) {
  return testsupport::eventually(done, 5000);
}

// A TCP connection to 127.0.0.1:port from `source` (any loopback address); -1 on failure.
inline int loopback_connect(int port, const char* source, bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything answered to `request` (sent whole) until the server closes or `ms` pass.
inline std::string exchange_from(int port, const char* source, const std::string& request, int ms = 5000) {
  const int fd = loopback_connect(port, source);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Header lines of `line_bytes` sent after a request line for as long as the server
// reads them, at most `max_bytes`; then whatever it answered within 5 s.
inline std::string header_flood(int port, size_t line_bytes, size_t max_bytes) {
  const int fd = loopback_connect(port, "127.0.0.1");
  if (fd < 0) return {};
  const std::string line = "X-Flood: " + std::string(line_bytes, 'a') + "\r\n";
  std::string answer;
  ::send(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);
  char buf[4096];
  for (size_t sent = 0; sent < max_bytes; sent += line.size()) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & POLLIN) break;  // an answer, or the close
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Enough descriptors for both ends of `connections` loopback connections in this process.
inline void allow_descriptors(size_t connections) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  const rlim_t want = static_cast<rlim_t>(2 * connections + 256);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// `count` connections from `source` that each send `head_start` and then one more byte
// every `trickle_ms` (never, when 0), until destroyed.
class SlowClients {
 public:
  SlowClients(int port, size_t count, const char* source, const std::string& head_start, int trickle_ms) {
    allow_descriptors(count);
    for (size_t i = 0; i < count; ++i) {
      const int fd = loopback_connect(port, source);
      if (fd < 0) continue;
      ::send(fd, head_start.data(), head_start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    if (trickle_ms > 0)
      thread_ = std::thread([this, trickle_ms] {
        while (!stop_.load()) {
          for (int waited = 0; waited < trickle_ms && !stop_.load(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          for (int fd : fds_) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      });
  }
  ~SlowClients() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// SlowClients from `addresses` loopback addresses, 127.0.0.<first> on, `per_address` from each.
class SlowClientsFromMany {
 public:
  SlowClientsFromMany(int port, int first, size_t addresses, size_t per_address, const std::string& head_start,
                      int trickle_ms) {
    allow_descriptors(addresses * per_address);
    for (size_t i = 0; i < addresses; ++i) {
      sources_.push_back("127.0.0." + std::to_string(first + static_cast<int>(i)));
      clients_.push_back(
          std::make_unique<SlowClients>(port, per_address, sources_.back().c_str(), head_start, trickle_ms));
    }
  }
  size_t connected() const {
    size_t n = 0;
    for (const auto& c : clients_) n += c->connected();
    return n;
  }
  const std::vector<std::string>& sources() const { return sources_; }
  // What `count(address)` sums to over every source address.
  template <typename F>
  size_t total(F&& count) const {
    size_t n = 0;
    for (const std::string& s : sources_) n += count(s);
    return n;
  }

 private:
  std::vector<std::string> sources_;
  std::vector<std::unique_ptr<SlowClients>> clients_;
};

// Sends `request` on `count` connections from `source` at once and counts the answers
// that arrive whole (by Content-Length) with status 200 within `ms`.
inline size_t concurrent_requests(int port, const char* source, const std::string& request, size_t count, int ms) {
  allow_descriptors(count);
  struct Conn {
    int fd;
    bool sent = false;
    bool done = false;
    std::string in;
  };
  std::vector<Conn> conns;
  for (size_t i = 0; i < count; ++i) {
    const int fd = loopback_connect(port, source, true);
    if (fd >= 0) {
      Conn c;
      c.fd = fd;
      conns.push_back(std::move(c));
    }
  }
  size_t answered = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (answered < conns.size() && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].done) continue;
      polls.push_back({conns[i].fd, static_cast<short>(conns[i].sent ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      Conn& c = conns[which[k]];
      if (!polls[k].revents) continue;
      if (!c.sent) {
        c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        if (!c.sent) c.done = true;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        c.done = true;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      const size_t head = c.in.find("\r\n\r\n");
      const size_t cl = c.in.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos && cl < head &&
          c.in.size() >= head + 4 + std::stoul(c.in.substr(cl + 16))) {
        c.done = true;
        if (c.in.compare(0, 12, "HTTP/1.1 200") == 0) ++answered;
      }
    }
  }
  for (Conn& c : conns) ::close(c.fd);
  return answered;
}

}  // namespace testsupport
