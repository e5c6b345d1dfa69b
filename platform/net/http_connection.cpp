/*
 * Bytes from the socket gather in buffer_ and leave from its front: read_available and read_more
 * append, complete_head looks for the end of a request head, and consume or replace_front drop or
 * rewrite what leads. read_some serves those bytes before it turns to the socket, so a body can be
 * read through it after its head was consumed. The socket is non-blocking, so a call that meets
 * EAGAIN goes back to a bounded poll unless its job is not to wait.
 */
#include "platform/net/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

// One sendfile call at most: no buffer of ours holds the bytes, so the limit only keeps
// a fast reader from holding the file's pages in one long call.
constexpr size_t kSendfileMaxBytes = 4u << 20;
constexpr size_t kReadPiece = 4096;

// Positive when ready, 0 on a time-out, negative on failure. A hang-up or error counts as ready,
// so that the caller's next socket call meets it and reports it. A signal starts the full time-out
// again.
int poll_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
  }
}

// The length of the head up to its blank line ("\r\n\r\n", or a bare "\n\n" that the
// library then refuses), or 0 while there is none.
size_t head_end(std::string_view text, size_t from) {
  // For "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15, "\r\n" follows it, and the result is 18,
  // the whole length.
  for (size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return 0;
}

void socket_address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure ip and port keep what the caller put there.
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

HttpConnection::HttpConnection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool HttpConnection::wait_readable() const { return pending() > 0 || poll_for(fd_, POLLIN, read_ms_) > 0; }
bool HttpConnection::wait_writable() const { return poll_for(fd_, POLLOUT, write_ms_) > 0; }

long HttpConnection::read_some(char* ptr, size_t size) {
  // Buffered and fresh bytes are not mixed in one call, so the result can be short of size while
  // more is waiting.
  if (pending() > 0) {
    const size_t n = std::min(size, pending());
    buffer_.copy(ptr, n, used_);
    consume(n);
    return static_cast<long>(n);
  }
  for (;;) {
    if (!wait_readable()) return -1;
    const ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return n;
  }
}

long HttpConnection::write_some(const char* ptr, size_t size) { return send_some(ptr, size); }

void HttpConnection::remote_address(std::string& ip, int& port) const { socket_address(fd_, true, ip, port); }
void HttpConnection::local_address(std::string& ip, int& port) const { socket_address(fd_, false, ip, port); }

HttpConnection::Fill HttpConnection::read_available(size_t cap) {
  char chunk[kReadPiece];
  Fill got = Fill::kNothing;
  // The cap is tested before each recv, so the buffer can pass it: with cap 8192 and 8191 pending,
  // one more piece can make 12287.
  while (pending() < cap) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      got = Fill::kGot;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Gone is reported even when this call had already appended bytes; those stay in the buffer.
    return Fill::kGone;
  }
  return got;
}

size_t HttpConnection::complete_head(size_t max_bytes, bool& too_large) {
  too_large = false;
  const std::string_view have(data(), pending());
  // The blank line may be split between two reads, and its longest unfinished part is "\n\r".
  // After 100 searched bytes the search therefore resumes at 98, not at 100, where it would miss
  // that first '\n'.
  const size_t end = head_end(have, searched_ > 2 ? searched_ - 2 : 0);
  if (end != 0 && end <= max_bytes) {
    searched_ = 0;
    return end;
  }
  // This also covers a blank line found beyond max_bytes, since the buffer is then longer than the
  // limit.
  too_large = have.size() >= max_bytes;
  searched_ = have.size();
  return 0;
}

bool HttpConnection::read_more(int timeout_ms) {
  char chunk[kReadPiece];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // A closed peer, a failure and silence all end as false; the caller cannot tell them apart
    // here.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (errno != EINTR && poll_for(fd_, POLLIN, timeout_ms) <= 0) return false;
  }
}

void HttpConnection::consume(size_t n) {
  // Only the offset moves; the storage is emptied once everything is consumed. searched_ counts
  // from the front of the pending bytes, so it must restart whenever that front changes.
  used_ += std::min(n, pending());
  searched_ = 0;
  if (used_ == buffer_.size()) {
    buffer_.clear();
    used_ = 0;
  }
}

void HttpConnection::replace_front(size_t n, const std::string& bytes) {
  n = std::min(n, pending());
  buffer_.replace(used_, n, bytes);
  searched_ = 0;
}

bool HttpConnection::send_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send_some(bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::send_without_waiting(const std::string& bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A partial send is also false, though its first bytes have gone out, so sending the same bytes
  // again would repeat them.
  return n == static_cast<ssize_t>(bytes.size());
}

HttpConnection::FileSend HttpConnection::send_file(int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  off_t at = static_cast<off_t>(offset);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kSendfileMaxBytes));
    // The kernel advances `at` by what it copied, so a retry continues where the last call
    // stopped. `sent` is added to and not reset here, so the caller must start it at a known
    // value.
    const ssize_t n = ::sendfile(fd_, file, &at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable()) return FileSend::kPeerGone;
      continue;
    }
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? FileSend::kPeerGone : FileSend::kReadFailed;
    if (n == 0) return FileSend::kReadFailed;  // the file is shorter than it was
    sent += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return FileSend::kDone;
}

// Returns after the first send that takes anything, which may be less than size; send_all loops
// over it for the rest.
long HttpConnection::send_some(const char* ptr, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_writable()) return -1;
  }
}

void tcp_close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

static_assert(sizeof(sigset_t) <= 256, "the saved mask must fit");

PipeSignalHeld::PipeSignalHeld() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, reinterpret_cast<sigset_t*>(saved_));
}

PipeSignalHeld::~PipeSignalHeld() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec none{0, 0};
  // A SIGPIPE raised while blocked stays pending and would be delivered as soon as the old mask
  // returns, so it is taken off first. The zero time-out makes this end at once when none is
  // pending.
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

}  // namespace platform
