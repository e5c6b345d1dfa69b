#pragma once
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_connection.h"
#include "platform/net/socket_poll.h"

namespace httpserver {

// What one host of the LAN can make an HTTP server hold.
// A request head must arrive whole within this time of its first byte.
inline constexpr int kRequestHeadDeadlineMs = 10000;
inline constexpr size_t kMaxRequestHeadBytes = 16384;
inline constexpr size_t kMaxRequestHeadLines = 100;
// The queue of connections not yet accepted; the library's own is 5.
inline constexpr int kListenBacklog = 1024;
// Connections of one client address open at once: below the fewest threads the task
// queue grows to, so that one host cannot take them all. Its further connections wait
// unread and are taken in as its earlier ones end; past the second limit they are closed.
inline constexpr size_t kMaxConnectionsPerAddress = 16;
inline constexpr size_t kMaxWaitingPerAddress = 1024;
// While one of its connections waits, an idle keep-alive connection of the same address
// gives way, as does a new one that has sent nothing for this long.
inline constexpr int kSilentGiveWayMs = 1000;
// Connections still reading a head (or idle between requests) at once, all addresses
// together; at the bound the one silent longest gives way.
inline constexpr size_t kMaxHeadsBeingRead = 1024;

// A control request's arguments, a few hundred KB of metadata at the most.
inline constexpr size_t kMaxControlBodyBytes = 1u << 20;
// A setup form's fields.
inline constexpr size_t kMaxSetupFormBytes = 8u << 10;

// A program's own state for one connection, kept from request to request.
struct ConnectionState {
  virtual ~ConnectionState() = default;
};

// The library routes and answers; the connections are ours. One thread reads every
// request head with a poll, so a connection that has not sent its whole head holds no
// worker; only whole heads reach the task queue. Each head is checked there: a deadline
// from its first byte (408), caps on its size and line count (431), one Content-Length at
// most (400), bodies over the limit refused before they are read (413, chunked ones
// too), and a request with neither length nor chunks has an empty body. Pipelined
// requests are all answered; connections are capped per client address.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer();
  ~GuardedServer() override;

  // As the library's own, on our listening socket with the raised backlog.
  bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  bool listen_after_bind();
  bool listen(const std::string& host, int port, int socket_flags = 0);
  bool is_running() const { return running_.load(); }
  void stop();

  // Open connections of `address` (not those waiting their turn).
  size_t connections_served(const std::string& address);
  // kRequestHeadDeadlineMs unless set.
  GuardedServer& set_request_head_deadline(int ms);
  // kMaxHeadsBeingRead unless set.
  GuardedServer& set_head_reading_limit(size_t count);
  // Request bodies to `path` (and below it, when it ends in '/') are refused over
  // max_bytes (413) before they are read, whatever their coding; with forms_only, a
  // body that is not an url-encoded form is refused 415. The longest matching path wins.
  GuardedServer& limit_bodies(const std::string& path, size_t max_bytes, bool forms_only);

 protected:
  virtual std::unique_ptr<ConnectionState> new_connection_state() { return nullptr; }
  // Answers the request whose whole head (head_length bytes, checked) leads the
  // connection's buffer; false when the connection must end. The default leaves it to
  // the library.
  virtual bool serve_request(platform::HttpConnection& conn, ConnectionState* state, size_t head_length,
                             bool close_connection, bool& connection_closed);
  // The library's processing of the request that leads the connection's buffer.
  bool library_request(platform::HttpConnection& conn, bool close_connection, bool& connection_closed);
  bool stopping() const { return stopping_.load(); }

 private:
  struct Connection;
  struct Address {
    size_t open = 0;
    std::deque<int> waiting;
  };
  struct BodyRule {
    std::string path;
    size_t max_bytes = 0;
    bool forms_only = false;
  };

  void poll_loop();
  void accept_waiting(std::vector<std::unique_ptr<Connection>>& whole);
  void take_in(std::unique_ptr<Connection> c);
  bool others_waiting(const std::string& address);
  void serve(std::unique_ptr<Connection> c);
  bool answer_one(Connection& c);
  void finish(std::unique_ptr<Connection> c);
  void hand_back(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> open_connection(int fd, const std::string& peer);
  const BodyRule* rule_for(std::string_view target) const;

  int listen_fd_ = -1;
  int head_deadline_ms_ = kRequestHeadDeadlineMs;
  size_t head_reading_limit_ = kMaxHeadsBeingRead;
  std::vector<BodyRule> body_rules_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<httplib::TaskQueue> task_queue_;
  platform::SocketPoll poll_;

  std::mutex addresses_mutex_;
  std::map<std::string, Address> addresses_;
  // Connections handed to the reading thread by workers and by ends of others.
  std::mutex incoming_mutex_;
  std::vector<std::unique_ptr<Connection>> incoming_;
  std::vector<std::unique_ptr<Connection>> reading_;  // the reading thread's own
};

// The status a whole request head is refused with (431 too many lines, 400 more than one
// Content-Length or a coding other than chunked, 413 a declared body over
// payload_max_length), or 0.
int request_head_problem(std::string_view head, size_t payload_max_length);
// True when the head declares a chunked body.
bool has_chunked_body(std::string_view head);
// Reads the chunked body after the head and puts it back as a plain body behind a head
// that declares its length, so the library reads it within our limit. 0, or the status to
// answer (413 over the limit, 400 malformed, 408 cut off or too slow).
int unchunk_request_body(platform::HttpConnection& conn, size_t& head_length, size_t payload_max_length,
                         int read_ms);
// A bodiless answer that ends the connection.
std::string closing_answer(int status);

}  // namespace httpserver
