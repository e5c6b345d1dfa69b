/*
 * Lets a test set plain fields and see how the setup routes and their event stream answer over
 * real sockets. SetUp points the shared link table at lambdas that capture the fixture, then
 * registers the routes and starts a server thread; TearDown ends the streams and the thread before
 * it resets those links. A change to `status` shows up in the next snapshot built through them.
 * StreamClient keeps all it has received, so its waits count over the whole connection, not since
 * the last call.
 */
#pragma once
// The setup site's routes on a free loopback port, with the engine, the restarts and the
// machine's memory stood in for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "renderer/base/config.h"
#include "renderer/setup/setup_links.h"
#include "renderer/setup/setup_site.h"
#include "renderer/setup/status_events.h"
#include "renderer/upnp/http_server.h"
#include "shared/http/guarded_server.h"
#include "tests/support/temp_dir.h"

namespace setuptest {

inline const char* const kUdn = "uuid:11111111-2222-4333-8444-555555555555";

class SetupSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = dir.file("Quenrick.ini");
    Config first;
    first.udn = kUdn;
    first.logFile = dir.file("Quenrick.log");
    ASSERT_TRUE(write_ini(first, ini));
    // Written and read back, so `running` holds what the loader makes of the file. The friendly
    // name is set afterwards and exists only in memory; its quotes show whether the JSON is
    // escaped.
    running = reload_config(ini);
    running.friendlyName = "Living \"Room\"";

    RendererSetupLinks& l = setup_site_links();
    l.engine_status = [this] { return status; };
    l.engine_device_name = [] { return std::string("Speakers (Test USB DAC)"); };
    // Counts the call even when `engine_ok` is false, so a failed restart can be told from one
    // never tried.
    l.restart_engine = [this] {
      ++engine_restarts;
      return engine_ok;
    };
    l.engine_start_report = [this] { return report; };
    l.start_restart = [this] { ++whole_restarts; };
    l.running_as_service = [] { return false; };
    l.memory_status = [] {
      platform::MemoryStatus m;
      m.ok = true;
      m.total_bytes = 16384ull << 20;
      m.available_bytes = 8000ull << 20;
      return m;
    };
    l.default_log_path = [this] { return dir.file("default/Quenrick.log"); };
    report.reason = "The audio engine could not start - see the log.";

    configure_renderer_server(server);
    register_setup_routes(server, running, "10.1.2.3");
    // Bound on this thread first, so `port` is set before a client needs it. listen_after_bind()
    // blocks until the server stops, hence the thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Open streams are ended first, since each holds a response open. The join must come before
    // the members go, as destroying a joinable std::thread ends the process.
    stop_event_streams();
    server.stop();
    thread.join();
    reset_setup_site_links();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A POST as the setup page sends it.
  httplib::Result post(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), {{"X-Setup", "1"}}, body, "application/x-www-form-urlencoded");
  }

  // Declared first and so destroyed last, after the server and configuration that use its paths.
  testsupport::TempDir dir;
  std::string ini;
  Config running;
  EngineStatus status;
  EngineStartReport report;
  bool engine_ok = true;
  std::atomic<int> engine_restarts{0};
  std::atomic<int> whole_restarts{0};
  httpserver::GuardedServer server;
  std::thread thread;
  int port = 0;
};

// An event-stream client on a raw connection: reads what arrives as it arrives.
class StreamClient {
 public:
  // `source`, when given, is the loopback address the connection comes from.
  explicit StreamClient(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /renderer/api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `text` has arrived `count` times after `from`, the peer closed, or the
  // deadline passed; true when it arrived.
  bool wait_for(const std::string& text, size_t count = 1, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Tested before reading and before `closed_`, so text from an earlier call or the last bytes
      // counts. With one event already in, waiting for the next takes a `count` of 2.
      if (occurrences(text) >= count) return true;
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
      // A silent server makes recv give up after 50 ms with a negative result, which adds nothing
      // and lets the loop look at the deadline again.
      timeval tv{0, 50000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
      else if (n == 0) closed_ = true;
    }
  }
  // True once the server ended the response (the terminating chunk or a close).
  bool wait_closed(int ms = 5000) {
    wait_for("\r\n0\r\n\r\n", 1, ms);
    return closed_ || got_.find("\r\n0\r\n\r\n") != std::string::npos;
  }
  size_t occurrences(const std::string& text) const {
    size_t n = 0;
    // Matches don't overlap: "aa" is found once in "aaa". `text` must not be empty, or the search
    // would not advance.
    for (size_t at = got_.find(text); at != std::string::npos; at = got_.find(text, at + text.size())) ++n;
    return n;
  }
  const std::string& received() const { return got_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

}  // namespace setuptest
