#pragma once
#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/http_connection.h"

namespace httpserver {

// What one host of the LAN can make an HTTP server hold.
// A request head must arrive whole within this time of its first byte.
inline constexpr int kRequestHeadDeadlineMs = 10000;
inline constexpr size_t kMaxRequestHeadBytes = 16384;
inline constexpr size_t kMaxRequestHeadLines = 100;
// The queue of connections not yet accepted; the library's own is 5.
inline constexpr int kListenBacklog = 1024;
// Connections of one client address served at once: below the fewest threads the task
// queue grows to, so that one host cannot take them all. Its further connections wait,
// holding no thread, and are served as its earlier ones end; past the second limit they
// are closed.
inline constexpr size_t kMaxConnectionsPerAddress = 16;
inline constexpr size_t kMaxWaitingPerAddress = 1024;
// While one of its connections waits, an idle keep-alive connection of the same address
// gives way, as does a new one that has sent nothing for this long.
inline constexpr int kSilentGiveWayMs = 1000;

// The library's server with its own reading of each request head: a whole-head deadline,
// caps on the head's size and line count (431), one Content-Length at most (400), bodies
// over the limit refused before they are read (413, chunked ones too), pipelined requests
// all answered, a raised listen backlog and connections capped per client address.
class GuardedServer : public httplib::Server {
 public:
  // As the library's own, with the raised backlog.
  bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  bool listen(const std::string& host, int port, int socket_flags = 0);
  // Connections of `address` being served now (not those waiting their turn).
  size_t connections_served(const std::string& address);
  // kRequestHeadDeadlineMs unless set.
  GuardedServer& set_request_head_deadline(int ms);

  // Answers the request whose whole head (head_length bytes, checked) leads the
  // connection's buffer; false when the connection must end.
  using RequestHandler = std::function<bool(platform::HttpConnection& conn, size_t head_length,
                                            bool close_connection, bool& connection_closed)>;

 protected:
  // Serves the requests of one connection; the default leaves each to the library.
  virtual bool serve_connection(platform::HttpConnection& conn);
  // The keep-alive loop: reads and checks each head, answers what is refused, and hands
  // the rest to `handle`.
  bool request_loop(platform::HttpConnection& conn, const RequestHandler& handle);
  // The library's processing of the request that leads the connection's buffer.
  bool library_request(platform::HttpConnection& conn, bool close_connection, bool& connection_closed);
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool raise_backlog();
  bool others_waiting(const std::string& address);

  struct Address {
    size_t open = 0;
    std::deque<socket_t> waiting;
  };
  int head_deadline_ms_ = kRequestHeadDeadlineMs;
  std::mutex addresses_mutex_;
  std::map<std::string, Address> addresses_;
};

// The status a whole request head is refused with (431 too many lines, 400 more than one
// Content-Length, 413 a declared body over payload_max_length), or 0.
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
