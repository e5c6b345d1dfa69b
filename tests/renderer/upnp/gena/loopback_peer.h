#pragma once
// A scripted TCP peer (on 127.0.0.1 unless told otherwise): each accepted connection runs the given behaviour on
// its own thread. Serves as NOTIFY receiver, dead callback, or misbehaving server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

// Reads one request: head plus the body its Content-Length names.
inline std::string read_request(int fd, int timeout_ms = 3000) {
  std::string data;
  char buf[4096];
  for (;;) {
    std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t cl = data.find("Content-Length: ");
      std::size_t need = 0;
      if (cl != std::string::npos && cl < end) need = std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + need) return data;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return data;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

inline void write_text(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

class Peer {
 public:
  using Behaviour = std::function<void(int fd)>;

  explicit Peer(Behaviour behaviour, const char* ip = "127.0.0.1")
      : behaviour_(std::move(behaviour)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([this, c] {
          behaviour_(c);
          close(c);
        }).detach();
      }
    });
  }
  ~Peer() {
    stop_ = true;
    acceptor_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  Behaviour behaviour_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

// Records every NOTIFY it receives and answers each with `status`.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(int status = 200, const char* ip = "127.0.0.1")
      : ip_(ip), peer_([this, status](int fd) {
          std::string req = read_request(fd);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
          }
          cv_.notify_all();
          write_text(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
        }, ip) {}

  int port() const { return peer_.port(); }
  std::string url(const std::string& path = "/cb") const {
    return "http://" + ip_ + ":" + std::to_string(port()) + path;
  }
  // Waits until at least n requests have arrived; returns what has arrived.
  std::vector<std::string> wait_for(std::size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  std::string ip_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  Peer peer_;
};

// The value of a header line in a request text; empty when absent.
inline std::string header(const std::string& req, const std::string& name) {
  std::size_t p = req.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return req.substr(p, req.find("\r\n", p) - p);
}

inline std::string body(const std::string& req) {
  std::size_t p = req.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : req.substr(p + 4);
}

}  // namespace testpeer
