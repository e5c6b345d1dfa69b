/*
 * Accepts TCP connections on one background thread and gives each its own thread, which reads once
 * from the request without looking at it, sends the fast head and then trickles the dripped text
 * round and round. The atomic stopping_ flag ends both loops. stop() joins the accept thread
 * before the drip threads, so no new one can be added while it joins; a second call, such as the
 * destructor's, finds nothing left to join or close.
 */
#pragma once
// A web server that answers every request a byte at a time, as a hostile image or lookup
// server would to hold the fetch; it stops dripping after `total_ms` and on stop().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DripServer {
 public:
  // Listens on address:port (port 0: any); `fast_head` is sent at once, `dripped` a byte
  // every `interval_ms`.
  DripServer(const std::string& address, int port, std::string fast_head, std::string dripped, int interval_ms = 100,
             int total_ms = 90000)
      : fast_(std::move(fast_head)), dripped_(std::move(dripped)), interval_ms_(interval_ms), total_ms_(total_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // If bind or listen fails, no thread starts and port() stays 0; stop() still closes the
    // socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~DripServer() { stop(); }
  void stop() {
    stopping_ = true;
    if (accept_.joinable()) accept_.join();
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : drips_) t.join();
    drips_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stopping_ again; a bare accept() would hold up
      // stop() until another client came.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lk(m_);
      drips_.emplace_back([this, c] { drip(c); });
    }
  }
  void drip(int c) {
    char buf[4096];
    (void)!::recv(c, buf, sizeof buf, 0);
    ::send(c, fast_.data(), fast_.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms_);
    for (size_t i = 0; !stopping_ && std::chrono::steady_clock::now() < end; ++i) {
      // The modulo starts the text over at its end, so dripped_ must not be empty. Once the client
      // has hung up, send fails and ends the loop, and MSG_NOSIGNAL keeps that from raising
      // SIGPIPE.
      if (::send(c, &dripped_[i % dripped_.size()], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
    }
    ::close(c);
  }

  std::string fast_, dripped_;
  int interval_ms_, total_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::mutex m_;
  std::vector<std::thread> drips_;
};
