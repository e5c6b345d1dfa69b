/*
 * Accepts connections on a thread of its own, reads the request head, notes its first line and
 * then copies bytes both ways between the client and a port on this machine. Tunnels are served
 * one after another, so a second client waits until the first tunnel ends. The list of request
 * lines is shared with the test's thread and guarded by a mutex.
 */
#pragma once
// A stand-in HTTP proxy on loopback that tunnels CONNECT requests and remembers them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the system picks a free port and getsockname reads it back. On failure
    // port_ stays 0 and no thread starts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // Set before the shutdown, which wakes the blocked accept so that the thread can be joined.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      tunnel(c);
      ::close(c);
    }
  }
  void tunnel(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted before the connection is tried, so a refused request is listed too.
      connects_.push_back(line);
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    auto colon = line.rfind(':');
    int port = std::atoi(line.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The host in the request is ignored: the port is always dialled on loopback.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (line.rfind("CONNECT ", 0) != 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const char* no = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(c, no, std::strlen(no));
      ::close(up);
      return;
    }
    const char* yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, yes, std::strlen(yes));
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    // Ten seconds without traffic end the tunnel, as does either side closing.
    while (::poll(p, 2, 10000) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> connects_;
};

}  // namespace testsupport
