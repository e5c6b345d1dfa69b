#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// One accepted HTTP connection: bytes read ahead (a whole request head, or a body
// rewritten in front of it) come first, then the socket, with the server's read and write
// time-outs. Nothing read is ever lost between requests, so pipelined requests are all
// answered.
namespace platform {

class HttpConnection {
 public:
  // Makes the socket non-blocking; every wait is a poll bounded by the time-outs.
  HttpConnection(int fd, int read_ms, int write_ms);

  int socket() const { return fd_; }
  // Buffered bytes, or the socket readable within the read time-out.
  bool wait_readable() const;
  bool wait_writable() const;
  // Buffered bytes first, then the socket within the read time-out; -1 when it stayed
  // silent or failed, 0 when the peer closed.
  long read_some(char* ptr, size_t size);
  long write_some(const char* ptr, size_t size);
  void remote_address(std::string& ip, int& port) const;
  void local_address(std::string& ip, int& port) const;

  enum class Fill { kGot, kNothing, kGone };
  // What the socket holds now, without waiting, until `cap` bytes are buffered.
  Fill read_available(size_t cap);
  // The length of the whole head that leads the buffer (with its blank line), or 0 while
  // there is none; `too_large` when max_bytes hold no blank line.
  size_t complete_head(size_t max_bytes, bool& too_large);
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
  // What the socket takes at once; false when not all of it.
  bool send_without_waiting(const std::string& bytes);
  // Copies `length` bytes of `file` from `offset` in the kernel. `sent` counts what went.
  enum class FileSend { kDone, kPeerGone, kReadFailed };
  FileSend send_file(int file, uint64_t offset, uint64_t length, uint64_t& sent);

 private:
  long send_some(const char* ptr, size_t size);

  int fd_;
  int read_ms_;
  int write_ms_;
  std::string buffer_;
  size_t used_ = 0;
  size_t searched_ = 0;  // bytes of the pending head already looked at for its end
};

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
