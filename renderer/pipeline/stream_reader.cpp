/*
 * Fills Buffer1 from one source at a time on a background thread, reading a plain socket, a TLS
 * connection or a local file. net_open and net_open_file connect or open on the caller's thread
 * and leave a StreamJob in a one-place slot; reader_thread takes it, publishes a header and then
 * moves the body. A change of stream raises the generation, and the thread compares its own copy
 * under Buffer1's lock before it publishes a header or writes body bytes, so a replaced stream
 * drops out without touching its successor. That lock guards g_reader, the job slot and the
 * serving socket, and the hooks are called after it is released. net_init comes before an open,
 * and net_shutdown joins the thread before it frees what the thread uses.
 */
#include "renderer/pipeline/stream_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/fs/local_file.h"
#include "platform/net/stream_socket.h"
#include "platform/thread/wake_event.h"
#include "platform/tls/tls_client.h"
#include "renderer/base/buffer_log.h"
#include "renderer/base/ring_buffer.h"
#include "shared/log/process_log.h"
#include "shared/text/ascii.h"

ReaderShared g_reader;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultBuffer1 = 512 * kMiB;
constexpr size_t kReceiveChunk = 64 * 1024;
constexpr size_t kFileChunk = 256 * 1024;
constexpr size_t kRangeChunk = 1024 * 1024;
// A full Buffer1 is refilled once a quarter of it is free, but at most this much: with 512 MiB a
// quarter is 128 MiB, so a network stream resumes at 1 MiB and a file at 64 MiB.
constexpr uint64_t kNetResumeCap = 1 * kMiB;
constexpr uint64_t kFileResumeCap = 64 * kMiB;
constexpr size_t kMaxServerName = 255;
constexpr size_t kMaxFileHeader = 255;
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kIoTimeoutMs = 30000;
constexpr uint32_t kHandshakeTimeoutMs = 10000;
// How often a waiting reader looks at the running flag.
constexpr int kIdlePollMs = 500;

// One stream on its way to the reader thread. A file descriptor of 0 or more selects the file
// path, otherwise the socket is used. Both are plain handles without a destructor, so whoever
// takes the job out of the slot must close them.
struct StreamJob {
  bool present = false;
  platform::SocketHandle socket = platform::kNoSocket;
  bool https = false;
  std::string server_name;
  std::string request;
  int file = -1;
  uint64_t start = 0;
  uint64_t count = 0;
  std::string file_header;
};

ReaderHooks g_hooks;
StreamJob g_job;                                         // under Buffer1's lock
// The socket the reader thread is working on, kept here so that net_close can interrupt a blocking
// receive from another thread.
platform::SocketHandle g_serving = platform::kNoSocket;  // under Buffer1's lock
// g_reader.header points here, so the pointer stays valid between streams while the text behind it
// is replaced.
char g_header[kHeaderCapacity];
// Written by the loader thread; read it through tls_context(), which joins that thread first.
platform::TlsContext* g_tls = nullptr;
// Reading the system's certificates takes a few hundred milliseconds on a busy machine:
// it goes on beside the engine's start, and the first HTTPS stream waits for it.
struct TlsLoader {
  std::thread thread;
  std::mutex lock;
  // Destroying a std::thread that is still joinable ends the process through std::terminate.
  ~TlsLoader() {  // a start that fails later returns from main with it still running
    if (thread.joinable()) thread.join();
  }
} g_tls_loader;

// The first caller joins the loader and later callers wait on the lock meanwhile, so this can
// block. The join also makes the loader's write to g_tls visible here. Null means that TLS could
// not be set up.
platform::TlsContext* tls_context() {
  std::lock_guard<std::mutex> hold(g_tls_loader.lock);
  if (g_tls_loader.thread.joinable()) g_tls_loader.thread.join();
  return g_tls;
}
bool g_tls_verify = true;
platform::WakeEvent g_job_event;
platform::WakeEvent g_wake_event;
std::atomic<bool> g_running{false};
std::thread g_thread;
// These waits are atomic because net_set_timeouts may run while the reader thread is working. A
// new value counts from the next time a socket's timeouts are set.
std::atomic<uint32_t> g_connect_ms{kConnectTimeoutMs};
std::atomic<uint32_t> g_io_ms{kIoTimeoutMs};
std::atomic<uint32_t> g_handshake_ms{kHandshakeTimeoutMs};

void wake_controller() {
  if (g_hooks.wake_controller) g_hooks.wake_controller();
}
void wake_decoder() {
  if (g_hooks.wake_decoder) g_hooks.wake_decoder();
}

void empty_buffer1_locked() {
  g_buffer1.read = g_buffer1.write = g_buffer1.history_start = g_buffer1.storage;
}

// Relies on the numeric order of ReaderState: idle (0) and ended (1) both fail the comparison. The
// first end code therefore stays, and a reader that was closed does not turn into one that ended.
void end_locked_if_current(uint32_t generation, int code) {
  if (generation == g_reader.generation && g_reader.state > READER_ENDED) {
    g_reader.state = READER_ENDED;
    g_reader.end_code = code;
  }
}

// Sets the end without end_locked_if_current, which would refuse because net_close has just left
// the state idle. No job is queued at this point, so there is no generation to compare.
void fail_open(int code) {
  std::lock_guard<std::mutex> hold(g_buffer1.lock);
  g_reader.state = READER_ENDED;
  g_reader.end_code = code;
}

// The Host line's name without its port, for SNI and the certificate check.
std::string server_name_from_request(const char* request, size_t length) {
  std::string text(request, length);
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are cut at the line feed alone, so a request with bare LF line ends works too; the
    // carriage return is trimmed from the value further down.
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (line.size() < 6 || !ascii_istarts_with(line, "Host:")) continue;
    std::string v = line.substr(5);
    size_t b = v.find_first_not_of(" \t");
    v = b == std::string::npos ? "" : v.substr(b);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() > kMaxServerName) v.resize(kMaxServerName);
    size_t colon = v.rfind(':');
    // Cuts at the last colon, so "host:8443" becomes "host". A value containing a bracket is left
    // as it is.
    if (colon != std::string::npos && v.find(']') == std::string::npos) v.resize(colon);
    return v;
  }
  // Without a Host line the handshake gets an empty name.
  return "";
}

// Gives the request and response code one interface for both kinds of connection. It owns neither
// handle. Callers read a positive result as a byte count, 0 as the end of the stream and a
// negative one as a failure.
class Transport {
 public:
  Transport(platform::SocketHandle s, platform::TlsConnection* tls) : s_(s), tls_(tls) {}
  long receive(void* b, size_t n) {
    return tls_ ? platform::tls_read(tls_, b, n) : platform::stream_receive(s_, b, n);
  }
  long send(const void* b, size_t n) {
    return tls_ ? platform::tls_write(tls_, b, n) : platform::stream_send(s_, b, n);
  }

 private:
  platform::SocketHandle s_;
  platform::TlsConnection* tls_;
};

int receive_failure_code(long r) {
  return r == platform::kIoTimedOut ? kEndTimeout : kEndConnection;
}

// The handshake runs under its own timeout, and the normal one is put back only on success. After
// a failure the socket is not used again: serve ends the stream and reader_thread closes the
// socket.
platform::TlsConnection* tls_handshake(platform::SocketHandle s, const std::string& name) {
  platform::stream_set_timeouts(s, g_handshake_ms);
  platform::TlsHandshakeFailure why;
  std::string reason;
  platform::TlsConnection* c = platform::tls_connect(tls_context(), s, name, g_tls_verify, why, reason);
  if (c) {
    platform::stream_set_timeouts(s, g_io_ms);
    return c;
  }
  if (why == platform::TlsHandshakeFailure::kRejected)
    BUF_LOG_WARN("HTTPS: %s's certificate was rejected: %s", name.c_str(), reason.c_str());
  else
    BUF_LOG_WARN("HTTPS: handshake with %s failed: %s", name.c_str(), reason.c_str());
  return nullptr;
}

// After a room-less pass: wait for the decoder stage (or net_close) to wake us.
void wait_for_room() { g_wake_event.wait(kIdlePollMs); }

// Under Buffer1's lock after a write: the start threshold and the controller's wake level.
bool note_buffered_locked() {
  bool wake = false;
  uint64_t buffered = ring_readable(&g_buffer1);
  // Leaving READER_BODY makes this fire once per stream. With a threshold of 32768, a write that
  // takes the buffered amount from 30000 to 34000 starts the stream. While the header is held the
  // state is READER_HEADERS, so nothing starts.
  if (g_reader.state == READER_BODY && buffered >= g_reader.start_threshold) {
    g_reader.state = READER_STARTED;
    wake = true;
  }
  // Clearing the level makes it a one-time request; whoever wants another wake has to set it
  // again.
  if (g_reader.wake_at != 0 && buffered >= g_reader.wake_at) {
    g_reader.wake_at = 0;
    wake = true;
  }
  return wake;
}

// Sends the whole request; false (the reader ended) when the connection fails.
bool send_request(Transport& io, const std::string& request, uint32_t G) {
  // A send may take only part of the request, so the loop goes on from the first unsent byte.
  for (size_t sent = 0; sent < request.size();) {
    long n = io.send(request.data() + sent, request.size() - sent);
    if (n <= 0) {
      BUF_LOG_WARN("could not send the request");
      reader_end(G, kEndConnection);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // A replaced stream must not overwrite the new one's state. It still returns true: net_close has
  // shut the socket down, so the receive that follows ends soon.
  std::lock_guard<std::mutex> hold(g_buffer1.lock);
  if (G == g_reader.generation) g_reader.state = READER_REQUEST_SENT;
  return true;
}

// Reads up to the end of the response head into `head` (NUL-terminated at `have`);
// `header_end` is the offset just past the blank line. False: the reader ended.
bool receive_head(Transport& io, char (&head)[kHeaderCapacity], size_t& have, size_t& header_end,
                  uint32_t G) {
  have = 0;
  header_end = 0;
  while (header_end == 0) {
    // One byte stays free for the NUL, which leaves 4095 for the head and any body bytes that
    // arrive with it.
    if (have >= kHeaderCapacity - 1) {
      BUF_LOG_WARN("response headers too long");
      reader_end(G, kEndConnection);
      return false;
    }
    long n = io.receive(head + have, kHeaderCapacity - 1 - have);
    // A close before the blank line counts as a broken connection, since there is no complete head
    // to hand over.
    if (n <= 0) {
      reader_end(G, n == 0 ? kEndConnection : receive_failure_code(n));
      return false;
    }
    // The blank line may be split between two receives, so the search steps back three bytes. If
    // 100 bytes are held and the last three are CR LF CR, it starts at 97, matches once the next
    // LF arrives and sets header_end to 101.
    size_t from = have > 3 ? have - 3 : 0;
    have += static_cast<size_t>(n);
    head[have] = 0;
    for (size_t i = from; i + 4 <= have; ++i)
      if (std::memcmp(head + i, "\r\n\r\n", 4) == 0) {
        header_end = i + 4;
        break;
      }
  }
  return true;
}

// Hands the head to the controller; false when a newer stream took over meanwhile.
bool publish_head(const char* head, size_t header_end, uint32_t G) {
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    if (G != g_reader.generation) return false;
    // Copies one byte more than the head to take along the NUL that serve put there. header_end is
    // at most 4095, so this fits g_header.
    std::memcpy(g_header, head, header_end + 1);
    g_reader.header = g_header;
    g_reader.header_length = static_cast<uint32_t>(header_end);
    // With hold set, READER_HEADERS keeps receive_body waiting until the state is changed from
    // outside.
    g_reader.state = g_reader.hold ? READER_HEADERS : READER_BODY;
  }
  wake_controller();
  return true;
}

// Moves the body into Buffer1 as room allows (`first_body` is what came with the head)
// until it ends, fails or a newer stream takes over.
void receive_body(Transport& io, std::vector<uint8_t>& first_body, bool length_known,
                  uint64_t expected, uint32_t G) {
  // Static to keep 64 KiB off the stack; one reader thread serves one stream at a time, so it is
  // not shared.
  static uint8_t receive_buffer[kReceiveChunk];
  uint64_t body = 0;
  for (;;) {
    uint64_t room = 0;
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      if (G != g_reader.generation) return;
      // While the header is held, room stays 0 and the loop only waits. The socket is not read,
      // and the body bytes that came with the head stay in first_body.
      if (g_reader.state != READER_HEADERS) {
        room = ring_free(&g_buffer1);
        if (!first_body.empty()) {
          // These bytes go in whole or not at all. If they don't fit yet, room is set to 0 so that
          // no later bytes from the socket can overtake them.
          if (first_body.size() <= room) {
            stream_write(first_body.data(), first_body.size());
            g_reader.total += first_body.size();
            body += first_body.size();
            first_body.clear();
            note_buffered_locked();
            room = ring_free(&g_buffer1);
          } else {
            room = 0;
          }
        }
        // Both fields are set under the lock, so whoever frees space sees a matching pair: that
        // the reader waits, and how much free space is worth a wake. A 2 MiB buffer gives a level
        // of 512 KiB.
        g_reader.writer_waiting = room == 0;
        g_reader.resume_level = std::min<uint64_t>(g_buffer1.size / 4, kNetResumeCap);
      }
    }
    // The lock is already released here; waiting with it held would keep the decoder from making
    // room.
    if (room == 0) {
      wait_for_room();
      continue;
    }
    uint64_t want = std::min<uint64_t>(room, kReceiveChunk);
    // Stops the receive at the announced end. With 100000 bytes expected and 65536 stored, at most
    // 34464 are asked for. The subtraction cannot wrap, because first_body was cut to the
    // announced length as well.
    if (length_known) want = std::min<uint64_t>(want, expected - body);
    // A complete body ends the stream even when the server keeps the connection open.
    long n = want == 0 ? 0 : io.receive(receive_buffer, static_cast<size_t>(want));
    // Reached either when the announced length is complete, without another receive, or when the
    // peer closes. If no length was announced, a close is the normal end.
    if (n == 0) {
      if (length_known && body < expected) {
        // A short body is a broken transfer, not the end of the track.
        BUF_LOG_WARN("stream ended after %llu of %llu announced bytes",
                     static_cast<unsigned long long>(body),
                     static_cast<unsigned long long>(expected));
        reader_end(G, kEndConnection);
        return;
      }
      BUF_LOG_INFO("end of stream (%llu bytes)", static_cast<unsigned long long>(body));
      reader_end(G, kEndNormal);
      return;
    }
    if (n < 0) {
      reader_end(G, receive_failure_code(n));
      return;
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      // The receive ran without the lock, so another stream may have begun and emptied Buffer1.
      // The bytes just received belong to the old stream and are dropped.
      if (G != g_reader.generation) return;
      stream_write(receive_buffer, static_cast<uint64_t>(n));
      g_reader.total += static_cast<uint64_t>(n);
      body += static_cast<uint64_t>(n);
      wake = note_buffered_locked();
    }
    if (wake) wake_controller();
    wake_decoder();
  }
}

// Runs one HTTP exchange: optional handshake, request, head, body. A step that fails has already
// recorded the end or found a newer stream, so serve just returns. The socket stays open for
// reader_thread to close.
void serve(StreamJob& job, uint32_t G) {
  platform::TlsConnection* tls = nullptr;
  if (job.https) {
    tls = tls_handshake(job.socket, job.server_name);
    if (!tls) {
      reader_end(G, kEndNoConnection);
      return;
    }
  }
  Transport io(job.socket, tls);
  // Frees the TLS connection on each way out of serve, and so before reader_thread closes the
  // socket beneath it.
  struct TlsRelease {
    platform::TlsConnection* c;
    ~TlsRelease() { platform::tls_free(c); }
  } release{tls};

  if (!send_request(io, job.request, G)) return;
  char head[kHeaderCapacity];
  size_t have = 0;
  size_t header_end = 0;
  if (!receive_head(io, head, have, header_end, G)) return;

  std::vector<uint8_t> first_body;
  try {
    first_body.assign(head + header_end, head + have);
  } catch (const std::bad_alloc&) {
    // Dropping them would corrupt the stream without notice.
    reader_end(G, kEndLocalOrMemory);
    return;
  }
  // This overwrites the first body byte if one arrived with the head, so first_body must be copied
  // before it. The NUL keeps announced_length from reading on into the body.
  head[header_end] = 0;
  uint64_t expected = 0;
  bool length_known = announced_length(head, expected);
  // Bytes past the announced length are not part of the body.
  if (length_known && first_body.size() > expected) first_body.resize(static_cast<size_t>(expected));
  if (!publish_head(head, header_end, G)) return;
  receive_body(io, first_body, length_known, expected, G);
}

// The file counterpart of serve: it publishes the header made by net_open_file and then copies
// job.count bytes. Unlike the socket, the descriptor is closed here, by Closer, on each return.
void serve_file(StreamJob& job, uint32_t G) {
  struct Closer {
    int fd;
    ~Closer() { platform::local_file_close(fd); }
  } closer{job.file};

  // Seeking comes before the header is published, so a failure shows up as an ended stream without
  // a header.
  if (int err = platform::local_file_seek(job.file, job.start)) {
    BUF_LOG_WARN("local file: cannot move to byte %llu (error %lu)",
                 static_cast<unsigned long long>(job.start), static_cast<unsigned long>(err));
    reader_end(G, kEndLocalOrMemory);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    if (G != g_reader.generation) return;
    size_t n = std::min(job.file_header.size(), kHeaderCapacity - 1);
    std::memcpy(g_header, job.file_header.data(), n);
    g_header[n] = 0;
    g_reader.header = g_header;
    g_reader.header_length = static_cast<uint32_t>(n);
    g_reader.state = g_reader.hold ? READER_HEADERS : READER_BODY;
  }
  wake_controller();

  static uint8_t file_buffer[kFileChunk];
  uint64_t remaining = job.count;
  for (;;) {
    uint64_t room = 0;
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      if (G != g_reader.generation) return;
      g_reader.resume_level = std::min<uint64_t>(g_buffer1.size / 4, kFileResumeCap);
      if (g_reader.state != READER_HEADERS) {
        // Checked only once the header is no longer held, so an empty file or a 416 answer still
        // shows its header before it ends. The lock is held here and is not recursive, so
        // reader_end cannot be called; the break leads to the wake calls below.
        if (remaining == 0) {
          BUF_LOG_INFO("end of local file (%llu bytes)",
                       static_cast<unsigned long long>(g_reader.total));
          end_locked_if_current(G, kEndNormal);
          break;
        }
        room = ring_free(&g_buffer1);
        g_reader.writer_waiting = room == 0;
      }
    }
    if (room == 0) {
      wait_for_room();
      continue;
    }
    // The smallest of free room, chunk and what is left. With ample room, 300000 bytes are asked
    // for as 262144 and then 37856.
    size_t want = static_cast<size_t>(std::min<uint64_t>({room, kFileChunk, remaining}));
    long n = platform::local_file_read(job.file, file_buffer, want);
    if (n < 0) {
      BUF_LOG_WARN("local file: read failed (error %lu)", static_cast<unsigned long>(errno));
      reader_end(G, kEndLocalOrMemory);
      return;
    }
    if (n == 0) {
      // The file shrank after it was opened: the header promised more.
      BUF_LOG_WARN("local file: ended %llu bytes short",
                   static_cast<unsigned long long>(remaining));
      reader_end(G, kEndLocalOrMemory);
      return;
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      if (G != g_reader.generation) return;
      stream_write(file_buffer, static_cast<uint64_t>(n));
      g_reader.total += static_cast<uint64_t>(n);
      wake = note_buffered_locked();
    }
    if (wake) wake_controller();
    wake_decoder();
    remaining -= static_cast<uint64_t>(n);
  }
  // Does what reader_end would have done after a normal end, now that the lock is released.
  wake_decoder();
  wake_controller();
}

void reader_thread() {
  while (g_running) {
    // The wait is limited so that g_running is looked at again even when no job arrives.
    if (!g_job_event.wait(kIdlePollMs)) continue;
    StreamJob job;
    uint32_t G;
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      // The event can outlast its job: net_close may have withdrawn it between the signal and this
      // lock.
      if (!g_job.present) continue;
      job = std::move(g_job);
      // Moving a job copies its plain handles, so the slot is reset; otherwise it would still name
      // a socket or file that now belongs to this thread.
      g_job = StreamJob{};
      g_serving = job.socket;
      // Read under the same lock as the job, so the two belong together. A number read later could
      // be that of a newer stream.
      G = g_reader.generation;
    }
    if (job.file >= 0) {
      serve_file(job, G);
    } else {
      serve(job, G);
      // The reader owns the socket it serves; net_close only shuts it down, so the
      // descriptor cannot be reused under a receive still in progress.
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      // Cleared under the lock and before the close, so net_close cannot shut down a number the
      // system has already given to something else.
      g_serving = platform::kNoSocket;
      platform::stream_close(job.socket);
    }
  }
}

// Returns -1 for anything that is not a hex digit, including the NUL at the end of a string.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hands a new job to the reader thread: Buffer1 starts empty and a new generation begins.
int32_t queue_job(StreamJob&& job, uint32_t start_threshold, bool hold_flag) {
  // The whole change happens under one lock, so nobody sees the new generation with the old header
  // or counters. The slot must be empty, because the handles of a job overwritten here would never
  // be closed; both open calls run net_close first.
  std::lock_guard<std::mutex> hold(g_buffer1.lock);
  empty_buffer1_locked();
  ++g_reader.generation;
  g_job = std::move(job);
  // Set after the move, since the job handed in still has its default of false.
  g_job.present = true;
  g_reader.start_threshold = start_threshold;
  g_reader.hold = hold_flag;
  g_reader.header = g_header;
  g_reader.header_length = 0;
  g_header[0] = 0;
  g_reader.total = 0;
  g_reader.end_code = 0;
  g_reader.state = READER_QUEUED;
  g_job_event.set();
  return READER_QUEUED;
}

}  // namespace

// Content-Length of a received header, for the check at the end of the body.
bool announced_length(const char* header, uint64_t& length) {
  // Walks the header line by line; CR and LF each end a line, so a CRLF only adds an empty one.
  // The first Content-Length decides, and length is left untouched when the result is false.
  for (const char* p = header; *p;) {
    const char* eol = std::strpbrk(p, "\r\n");
    size_t n = eol ? static_cast<size_t>(eol - p) : std::strlen(p);
    if (n > 15 && ascii_iequals(std::string_view(p, 15), "Content-Length:")) {
      const char* v = p + 15;
      while (*v == ' ' || *v == '\t') ++v;
      // Asking for a digit keeps out a sign: strtoull would accept "-5" and return a huge number.
      if (*v < '0' || *v > '9') return false;
      length = std::strtoull(v, nullptr, 10);
      return true;
    }
    if (!eol) break;
    p = eol + 1;
  }
  return false;
}

// Stored without a lock, so the hooks belong in place before net_init starts the thread that calls
// them.
void reader_set_hooks(const ReaderHooks& hooks) { g_hooks = hooks; }
ReaderHooks reader_hooks() { return g_hooks; }

// A zero puts that wait back to its default.
void net_set_timeouts(uint32_t connect_ms, uint32_t io_ms, uint32_t handshake_ms) {
  g_connect_ms = connect_ms ? connect_ms : kConnectTimeoutMs;
  g_io_ms = io_ms ? io_ms : kIoTimeoutMs;
  g_handshake_ms = handshake_ms ? handshake_ms : kHandshakeTimeoutMs;
}

bool net_init(int log_level, uint64_t buffer1_bytes, const NetTlsSettings& tls) {
  uint32_t start = engine_tick32();
  if (buffer1_bytes == 0) buffer1_bytes = kDefaultBuffer1;
  ring_create(&g_buffer1, buffer1_bytes);
  if (!g_buffer1.storage) {
    BUF_LOG_WARN("unable to allocate Buffer1 (%llu MB)",
                 static_cast<unsigned long long>(buffer1_bytes / kMiB));
    return false;
  }
  BUF_LOG_INFO("Buffer1: %llu MB, allocated in %u ms",
               static_cast<unsigned long long>((g_buffer1.size + kMiB - 1) / kMiB),
               engine_tick32() - start);
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    g_job = StreamJob{};
    // The generation survives the reset, so a number handed out before a restart is not given to a
    // new stream.
    uint32_t generation = g_reader.generation;
    g_reader = ReaderShared{};
    g_reader.generation = generation;
  }

  g_tls_verify = tls.verify;
  // Assigning to a std::thread that is still joinable would end the process, so the earlier one is
  // joined first.
  tls_context();  // a loader still running from an earlier start
  // The settings are copied into the thread because the caller's object, possibly the temporary
  // default argument, may be gone before they are read.
  g_tls_loader.thread = std::thread([verify = tls.verify, ca_file = tls.ca_file] {
    int loaded = 0;
    g_tls = platform::tls_context_create(verify, ca_file, &loaded);
    if (!g_tls)
      BUF_LOG_WARN("HTTPS unavailable: could not set up TLS");
    else if (verify)
      BUF_LOG_INFO("HTTPS: %d certificates loaded from the system store", loaded);
    else
      BUF_LOG_INFO("HTTPS: server certificates are NOT being checked (turned off on the setup page)");
  });

  // Has to be true before the thread starts, or its loop could end at once.
  g_running = true;
  g_thread = std::thread(reader_thread);
  return true;
}

// The order matters. net_close shuts the socket down and raises the generation, which is what ends
// the body loops, as they don't look at g_running. The two events cut short a wait of up to 500
// ms. Only after the join can the TLS context and Buffer1 go, since the thread uses both.
void net_shutdown() {
  net_close();
  g_running = false;
  g_job_event.set();
  g_wake_event.set();
  if (g_thread.joinable()) g_thread.join();
  platform::tls_context_free(tls_context());
  g_tls = nullptr;
  ring_destroy(&g_buffer1);
}

// Blocks the caller while connecting, and for HTTPS also until the certificates are loaded. The
// handshake and the request are left to the reader thread. A failure here is reported both in the
// returned state and through fail_open.
int32_t net_open(uint32_t address, uint16_t port, bool https, const char* request,
                 size_t request_length, uint32_t start_threshold, bool hold_flag) {
  net_close();
  if (https && !tls_context()) {
    BUF_LOG_WARN("https stream, but TLS is not available");
    fail_open(kEndNoConnection);
    return READER_ENDED;
  }
  std::string name = server_name_from_request(request, request_length);
  // The address is in network order, so its bytes in memory are already in printing order. The
  // port has its two bytes swapped for the log: port 80 is 0x5000 on a little-endian machine.
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
  BUF_LOG_INFO("connecting to %u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
               static_cast<unsigned>(((port & 0xFFu) << 8) | (port >> 8)));
  platform::StreamConnectResult result;
  int error = 0;
  platform::SocketHandle s = platform::stream_connect(address, port, g_connect_ms, result, error);
  if (s == platform::kNoSocket) {
    fail_open(result == platform::StreamConnectResult::kTimedOut ? kEndTimeout : kEndNoConnection);
    return READER_ENDED;
  }
  platform::stream_set_timeouts(s, g_io_ms);
  platform::stream_set_nodelay(s);

  StreamJob job;
  try {
    job.request.assign(request, request_length);
  } catch (const std::bad_alloc&) {
    // The job does not hold the socket yet, so it has to be closed here.
    platform::stream_close(s);
    fail_open(kEndLocalOrMemory);
    return READER_ENDED;
  }
  job.socket = s;
  job.https = https;
  job.server_name = name;
  return queue_job(std::move(job), start_threshold, hold_flag);
}

int32_t net_open_file(const char* url, uint64_t start, uint64_t last, uint32_t start_threshold,
                      bool hold_flag) {
  net_close();
  int fd = open_local(url);
  uint64_t size = 0;
  if (fd < 0 || !platform::local_file_size(fd, size)) {
    platform::local_file_close(fd);
    fail_open(kEndNoConnection);
    return READER_ENDED;
  }
  char header[kMaxFileHeader + 1];
  uint64_t count = 0;
  unsigned long long s = start, z = size;
  // Two zeros mean the whole file, so the first byte alone cannot be requested as 0 to 0.
  if (start == 0 && last == 0) {
    count = size;
    std::snprintf(header, sizeof header, "HTTP/1.0 200 OK\r\nContent-Length: %llu\r\n\r\n", z);
  } else if (start < size) {
    // The last byte is inclusive. For a file of 1000 bytes and start 200, last 0 or 5000 gives end
    // 999 and count 800, while last 299 gives count 100. An empty file never gets here, so size -
    // 1 cannot wrap.
    uint64_t end = (last != 0 && last < size) ? last : size - 1;
    if (end < start) end = size - 1;  // a last byte before the start reads to the end
    count = end - start + 1;
    std::snprintf(header, sizeof header,
                  "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %llu-%llu/%llu\r\n"
                  "Content-Length: %llu\r\n\r\n",
                  s, static_cast<unsigned long long>(end), z,
                  static_cast<unsigned long long>(count));
  } else {
    // A start at or past the end is still queued, with count 0: the stream delivers this header
    // and then ends normally without a body.
    std::snprintf(header, sizeof header,
                  "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\n\r\n", z);
  }
  if (start != 0 || last != 0)
    BUF_LOG_INFO("local file %s from byte %llu (%llu bytes)", uri_for_log(url).c_str(), s,
                 static_cast<unsigned long long>(count));
  else
    BUF_LOG_INFO("local file %s (%llu bytes)", uri_for_log(url).c_str(), z);

  StreamJob job;
  job.file = fd;
  job.start = start;
  job.count = count;
  job.file_header = header;
  return queue_job(std::move(job), start_threshold, hold_flag);
}

// Drops the waiting job and interrupts the one being served, without waiting for the reader
// thread. True means that a waiting job or a serving socket was found; a file being served stops
// at its next generation check and does not count. Bytes in Buffer1 stay until queue_job empties
// it.
bool net_close() {
  bool closed = false;
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    ++g_reader.generation;
    if (g_job.present) {
      // A job has a socket or a file; the other handle still has its "none" value.
      platform::stream_close(g_job.socket);
      platform::local_file_close(g_job.file);
      g_job = StreamJob{};
      closed = true;
    }
    if (g_serving != platform::kNoSocket) {
      platform::stream_shutdown(g_serving);
      closed = true;
    }
    g_reader.state = READER_IDLE;
    g_reader.wake_at = 0;
  }
  // A reader waiting for room sees the new generation now, not after its 500 ms.
  g_wake_event.set();
  return closed;
}

// Takes Buffer1's lock itself, so it must not be called with the lock held. The wake calls go out
// even when the generation is stale and nothing changed, so the hooks must cope with a wake that
// brings no news.
void reader_end(uint32_t generation, int code) {
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    end_locked_if_current(generation, code);
  }
  wake_decoder();
  wake_controller();
}

// Ends the reader's wait for room early; without it the reader looks again after at most 500 ms.
void reader_wake() { g_wake_event.set(); }

uint64_t net_push(const void* bytes, uint64_t count) { return stream_write(bytes, count); }

bool is_file_url(const char* url) { return url && ascii_istarts_with(url, "file:"); }

std::optional<std::string> local_path_from_url(const char* url) {
  if (!is_file_url(url)) return std::nullopt;
  const char* p = url + 5;
  if (p[0] == '/' && p[1] == '/') {
    p += 2;
    // Skips the nine letters of the host name and keeps the slash, which begins the path.
    if (ascii_istarts_with(p, "localhost/"))
      p += 9;
    else if (*p != '/')
      return std::nullopt;  // a file on another machine is not opened
  }
  if (*p != '/') return std::nullopt;
  std::string path;
  // A query or fragment is not part of the path. A literal question mark or hash in a file name
  // has to arrive escaped.
  for (; *p && *p != '?' && *p != '#'; ++p) {
    // "%20" gives 2 * 16 + 0 = 32, a space. If the string ends after the percent sign, the first
    // test fails and p[2], which would lie past the end, is not read.
    if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      char c = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
      // A NUL inside the path would cut it short wherever it is used as a C string, naming a
      // different file.
      if (c == 0) return std::nullopt;
      path += c;
      p += 2;
    } else {
      path += *p;
    }
  }
  return path;
}

// The caller must close the descriptor. A null URL is handled like one that is not a file URL.
int open_local(const char* url) {
  std::optional<std::string> path = local_path_from_url(url);
  if (!path) {
    BUF_LOG_WARN("local file: not a local path: %s", uri_for_log(url ? url : "").c_str());
    return -1;
  }
  platform::LocalOpenFailure why;
  int error = 0;
  int fd = platform::open_regular_file(*path, why, error);
  if (fd >= 0) return fd;
  if (why == platform::LocalOpenFailure::kNotRegular) {
    BUF_LOG_WARN("local file: not a regular file: %s", path->c_str());
    return -1;
  }
  const char* suffix = why == platform::LocalOpenFailure::kNotFound ? ": not found"
                       : why == platform::LocalOpenFailure::kAccessDenied
                           ? ": access denied - the account the renderer runs under cannot read "
                             "this folder"
                           : "";
  BUF_LOG_WARN("local file: cannot open %s (error %lu%s)", path->c_str(),
               static_cast<unsigned long>(error), suffix);
  return -1;
}

// Uses a descriptor of its own, so it disturbs neither the reader thread's position nor Buffer1.
// The result is true only if the whole range was read; after false, part of the destination may
// already be overwritten.
bool read_local_range(const char* url, uint64_t offset, uint64_t bytes, void* destination) {
  int fd = open_local(url);
  if (fd < 0) return false;
  uint64_t got = 0;
  if (platform::local_file_seek(fd, offset) == 0) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    // A read may return less than asked, so the loop goes on until the range is full, the file
    // ends or a read fails. 2.5 MiB takes at least three reads of up to 1 MiB.
    while (got < bytes) {
      long n = platform::local_file_read(
          fd, d + got, static_cast<size_t>(std::min<uint64_t>(bytes - got, kRangeChunk)));
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  }
  platform::local_file_close(fd);
  return got == bytes;
}
