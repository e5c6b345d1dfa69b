#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The reader thread fetches one stream at a time into Buffer1: HTTP, HTTPS or a file:
// URL. For files it writes an HTTP/1.0 header of its own so one parser serves both.

enum ReaderState : int32_t {
  READER_IDLE = 0,
  READER_ENDED = 1,
  READER_HEADERS = 2,
  READER_BODY = 3,
  READER_STARTED = 4,
  READER_QUEUED = 5,
  READER_REQUEST_SENT = 6,
};

// End codes, valid in READER_ENDED.
constexpr int kEndNormal = 0;
constexpr int kEndLocalOrMemory = 1;  // positioning or reading a local file, out of memory
constexpr int kEndConnection = 2;     // send, receive, early close, header too long, short body
constexpr int kEndNoConnection = 3;   // socket, connect, TLS, local file not opened
constexpr int kEndTimeout = 4;

constexpr size_t kHeaderCapacity = 4096;  // the header is at most 4095 bytes
constexpr uint32_t kStreamStartThreshold = 32768;

// Reader state shared with the controller and the decoder stage; guarded by Buffer1's lock.
struct ReaderShared {
  int32_t state = READER_IDLE;
  int32_t end_code = 0;
  const char* header = nullptr;  // complete response header, valid until the next stream
  uint32_t header_length = 0;
  bool hold = false;             // stop after the header until the controller accepts it
  uint64_t total = 0;            // body bytes put into Buffer1
  uint32_t start_threshold = 0;
  uint64_t wake_at = 0;          // 0 = not set
  bool writer_waiting = false;   // the reader found Buffer1 full
  uint64_t resume_level = 0;     // free space at which a Buffer1 reader wakes the reader
  uint32_t generation = 0;
};
extern ReaderShared g_reader;

// Whom the reader wakes; set once by the engine (a null entry does nothing).
struct ReaderHooks {
  void (*wake_controller)() = nullptr;
  void (*wake_decoder)() = nullptr;
};
void reader_set_hooks(const ReaderHooks& hooks);
ReaderHooks reader_hooks();

struct NetTlsSettings {
  bool verify = true;       // the tlsVerify setting
  std::string ca_file;      // empty: the system's trusted certificates
};

// Creates Buffer1 (0 bytes means 512 MiB), the TLS context, and starts the reader thread.
// False only when Buffer1 cannot be allocated.
bool net_init(int log_level, uint64_t buffer1_bytes, const NetTlsSettings& tls = {});
// Stops the reader thread and releases Buffer1 and TLS (the engine never calls it; tests do).
void net_shutdown();

// Connects and queues the job; returns the reader state (READER_QUEUED, or READER_ENDED
// with an end code). Address and port in network order.
int32_t net_open(uint32_t address, uint16_t port, bool https, const char* request,
                 size_t request_length, uint32_t start_threshold, bool hold);
// start and last 0: the whole file; last 0 with a start: to the end.
int32_t net_open_file(const char* url, uint64_t start, uint64_t last, uint32_t start_threshold,
                      bool hold);
bool net_close();
void reader_end(uint32_t generation, int code);
void reader_wake();
// With Buffer1's lock held: puts bytes at the write position.
uint64_t net_push(const void* bytes, uint64_t count);

// Content-Length of a received header, for the check at the end of the body.
bool announced_length(const char* header, uint64_t& length);

bool is_file_url(const char* url);
// The local path a file: URL names: file:///abs, file://localhost/abs or file:/abs.
// Another host, a relative path, an escaped NUL or an invalid escape give none.
std::optional<std::string> local_path_from_url(const char* url);
// A descriptor open for reading, or -1 (logged). Only regular files are opened.
int open_local(const char* url);
bool read_local_range(const char* url, uint64_t offset, uint64_t bytes, void* destination);

// Shorter waits for tests: connect, socket receive/send, and TLS handshake, in ms.
void net_set_timeouts(uint32_t connect_ms, uint32_t io_ms, uint32_t handshake_ms);
