/*
 * Listens on a free loopback port and gives each connection a thread, which reads the request
 * header, records it and hands the socket to the test's handler. The handler answers with send_all
 * or stall, and the socket is closed when it returns. Destruction raises a stop flag that the
 * waiting loops poll, then joins the threads, so a handler that loops by itself must check
 * stopping().
 */
#pragma once
// A loopback HTTP peer whose every answer is written by the test: right, wrong, slow or
// silent, so each way a server can misbehave can be shown.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

class ScriptServer {
 public:
  // Called on its own thread per connection with the request header; writes the answer.
  using Handler = std::function<void(ScriptServer& server, int fd, const std::string& request)>;

  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. Listening has begun before the constructor returns, so a client may connect at once.
  explicit ScriptServer(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With a backlog of 0 nothing accepts, so a client gets no answer at all.
    if (backlog > 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Only the accept thread adds to workers_, so it must be gone before the list is walked; that
    // is also why the list needs no lock.
    if (accept_thread_.joinable()) accept_thread_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(m_);
    return requests_;
  }
  bool stopping() const { return stopping_; }

  static bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
      // whole test program.
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Holds the connection open without a word until the peer goes or the test ends.
  void stall(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char b[256];
        if (::recv(fd, b, sizeof b, 0) <= 0) return;
      }
    }
  }

  uint16_t port = 0;

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        std::string request = read_request(fd);
        {
          std::lock_guard<std::mutex> hold(m_);
          // Recorded before the handler runs, so a test that has seen an answer also finds its
          // request. The lock is released first, which lets a handler call requests() itself.
          requests_.push_back(request);
        }
        handler_(*this, fd, request);
        ::close(fd);
      });
    }
  }
  // Returns what has arrived once the blank line is in, or earlier if the peer closes, stays
  // silent for two seconds or the server stops, so a handler may get a partial or empty request.
  std::string read_request(int fd) {
    std::string r;
    char b[1024];
    while (r.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      r.append(b, static_cast<size_t>(n));
    }
    return r;
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

}  // namespace streamtest
