#pragma once
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One accepted HTTP connection as the library's request processing sees it: bytes read
// ahead (a whole request head, or a body rewritten in front of it) come first, then the
// socket, with the server's read and write time-outs. Nothing read is ever lost between
// requests, so pipelined requests are all answered.
namespace platform {

class HttpConnection : public httplib::Stream {
 public:
  // Makes the socket non-blocking; every wait is a poll bounded by the time-outs.
  HttpConnection(int fd, int read_ms, int write_ms);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  enum class HeadRead {
    kComplete,  // the buffer starts with a whole head
    kIdle,      // nothing of a request came within the idle time, or `stop` said so
    kPeerGone,  // closed or failed with no request begun
    kTooSlow,   // a head was begun but did not arrive whole by the deadline
    kTooLarge,  // no blank line within max_bytes
  };
  // Waits up to idle_ms for a request to begin (at once when bytes are pending), then
  // for its whole head, at most max_bytes, within deadline_ms of its first byte. While
  // idle it gives up as soon as `give_way` says so. `head_length` receives its length with
  // the blank line.
  HeadRead read_head(int idle_ms, int deadline_ms, size_t max_bytes, const std::function<bool()>& stop,
                     const std::function<bool()>& give_way, size_t& head_length);
  // Reads more into the buffer within timeout_ms; false when the peer went or was silent.
  bool read_more(int timeout_ms);

  bool has_pending() const { return pending() > 0; }
  size_t pending() const { return buffer_.size() - used_; }
  // The buffered bytes not yet consumed.
  const char* data() const { return buffer_.data() + used_; }
  void consume(size_t n);
  // Replaces the first n buffered bytes by `bytes` (a rewritten head and body).
  void replace_front(size_t n, const std::string& bytes);

  // Everything, or false when the peer went or did not read within the write time-out.
  bool send_all(const std::string& bytes);
  // Copies `length` bytes of `file` from `offset` in the kernel. `sent` counts what went.
  enum class FileSend { kDone, kPeerGone, kReadFailed };
  FileSend send_file(int file, uint64_t offset, uint64_t length, uint64_t& sent);

 private:
  ssize_t send_some(const char* ptr, size_t size);

  int fd_;
  int read_ms_;
  int write_ms_;
  std::string buffer_;
  size_t used_ = 0;
};

// Sets the queue of connections not yet accepted on a listening socket.
bool tcp_set_listen_backlog(int fd, int backlog);
// The peer's address in dotted form; empty when unknown.
std::string tcp_peer_address(int fd);
void tcp_close_connection(int fd);

// sendfile has no MSG_NOSIGNAL: a peer gone under it must not end the process, so the
// signal is held back on this thread while the object lives and dropped at its end.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  unsigned char saved_[256];  // the thread's previous signal mask
};

}  // namespace platform
