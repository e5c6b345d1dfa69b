#include "shared/http/guarded_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "shared/http/low_priority_queue.h"
#include "tests/support/hostile_clients.h"

namespace {

using testsupport::exchange_from;

constexpr size_t kLimit = 1u << 20;

// A guarded server with an echo route, on a free loopback port.
struct Guarded {
  httpserver::GuardedServer server;
  std::thread thread;
  int port = 0;
  explicit Guarded(int head_deadline_ms = httpserver::kRequestHeadDeadlineMs, size_t head_reading_limit = 0) {
    server.new_task_queue = httpserver::make_low_priority_queue;
    server.set_payload_max_length(kLimit);
    server.set_read_timeout(2, 0);
    server.set_keep_alive_max_count(100);
    server.set_request_head_deadline(head_deadline_ms);
    if (head_reading_limit > 0) server.set_head_reading_limit(head_reading_limit);
    server.limit_bodies("/forms/", 8192, true);
    server.limit_bodies("/forms/control", 1u << 16, false);
    server.Post("/forms/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("a") + "|" + std::to_string(req.body.size()), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Guarded() {
    server.stop();
    thread.join();
  }
  std::string ask(const std::string& request, int ms = 5000) const { return exchange_from(port, "127.0.0.1", request, ms); }
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(GuardedServer, HostileHeadsAndBodiesAreRefusedBeforeTheyAreRead) {
  Guarded g;
  std::string many_lines = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 150; ++i) many_lines += "X-" + std::to_string(i) + ": y\r\n";
  many_lines += "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"a plain request", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"too many header lines", many_lines, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: 2x\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"a declared body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 100000000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk over the limit", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunks over the limit together",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'a') +
           "\r\n80000\r\n" + std::string(0x80000, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk size that is no number", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a coding other than chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_line(g.ask(c.request)), c.status);
  }
  // A chunked body within the limit reaches the route whole, trailers and all.
  const std::string echoed =
      g.ask("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(status_line(echoed), "HTTP/1.1 200 OK");
  EXPECT_EQ(echoed.substr(echoed.find("\r\n\r\n") + 4), "hello world");
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Neither a length nor chunks: the body is empty and the answer comes at once, not after
// a wait for a body that lasts until the close.
TEST(GuardedServer, ARequestWithoutLengthHasAnEmptyBody) {
  Guarded g;
  for (const char* request : {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n",
                              "POST /forms/x HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const int fd = testsupport::loopback_connect(g.port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    const std::string keep_alive_pair = std::string(request) + "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, keep_alive_pair.data(), keep_alive_pair.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // Well inside the fixture's 2 s read time-out, which an awaited body would wait out.
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    ::close(fd);
  }
  const std::string answer = g.ask("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), "");
}

// Routes under a body rule: forms only within its limit, whatever the coding, refused
// from the head alone (no body is sent with the refused ones).
TEST(GuardedServer, BodyRulesAreHeldBeforeTheBodyIsRead) {
  Guarded g;
  auto chunked = [](const std::string& path, size_t size, const std::string& type = "application/x-www-form-urlencoded") {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", size);
    return "POST " + path + " HTTP/1.1\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n"
           "Connection: close\r\n\r\n" + hex + "\r\n" + std::string(size, 'a') + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"a JSON body", "POST /forms/x HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 700000\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"a multipart body",
       "POST /forms/x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 700000\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"a body of no declared type", "POST /forms/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"a declared form over the limit",
       "POST /forms/x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 8193\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunked form over the limit", chunked("/forms/x", 8193), "HTTP/1.1 413 Payload Too Large"},
      {"a form within the limit", chunked("/forms/x", 8192), "HTTP/1.1 200 OK"},
      {"the longer rule's limit", chunked("/forms/control", 60000, "text/xml"), "HTTP/1.1 200 OK"},
      {"past the longer rule's limit",
       "POST /forms/control HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 70000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_line(g.ask(c.request, 1500)), c.status);
  }
  const std::string form = "a=b%20c";
  const std::string answer =
      g.ask("POST /forms/x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(body_of(answer), "b c|7");
}

// Endless 1,000-byte header lines: answered 431 after the cap, not read for ever.
TEST(GuardedServer, AHeaderFloodIsCutOffAtTheCap) {
  Guarded g;
  const std::string answer = testsupport::header_flood(g.port, 1000, 64u << 20);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
}

// One byte every 200 ms never trips a read time-out, but the head's deadline ends it.
TEST(GuardedServer, AHeadMustArriveWholeWithinItsDeadline) {
  Guarded g(1000);
  const int fd = testsupport::loopback_connect(g.port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  for (char c : head) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) break;  // answered (or closed)
  }
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(seconds, 4.0);
}

// Pipelined requests sent in one go are all answered, none left waiting in a buffer.
TEST(GuardedServer, PipelinedRequestsAreAllAnswered) {
  Guarded g;
  std::string requests;
  for (int i = 0; i < 49; ++i) requests += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string answers = g.ask(requests);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answers.find("HTTP/1.1 200 OK", at + 1))
    ++count;
  EXPECT_EQ(count, 50u);
  EXPECT_LT(seconds, 3.0);  // the last answer closes; nothing waits out the keep-alive time
}

// After an answer the worker waits a moment on the connection for the next request and
// otherwise hands it back to the reading thread: the next head is answered however it
// comes, and one that stays unfinished still meets its deadline.
TEST(GuardedServer, AKeepAliveConnectionsNextHeadIsTakenHoweverItComes) {
  struct Case {
    const char* name;
    int pause_before_ms;  // before the next head's first part
    int pause_inside_ms;  // between its two parts; -1: the second part never comes
    const char* status;
  };
  const Case cases[] = {
      {"at once", 0, 0, "HTTP/1.1 200 OK"},
      {"after a pause", 60, 0, "HTTP/1.1 200 OK"},
      {"split across the worker's wait", 0, 60, "HTTP/1.1 200 OK"},
      {"unfinished", 0, -1, "HTTP/1.1 408 Request Timeout"},
  };
  Guarded g(400);
  const std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  const std::string rest = "X-Part: two\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testsupport::loopback_connect(g.port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto answer = [&] {
      std::string got;
      char buf[1024];
      ssize_t n;
      while (got.find("\r\n\r\nhi") == std::string::npos && got.find("408") == std::string::npos &&
             (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
      return status_line(got);
    };
    const std::string request = first + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(answer(), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_before_ms));
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    if (c.pause_inside_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_inside_ms));
      ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(answer(), c.status);
    ::close(fd);
  }
}

// One address gets its share of connections served at once; past it, its connections
// wait without holding a thread, and other addresses are served meanwhile.
TEST(GuardedServer, ConnectionsAreCappedPerClientAddress) {
  Guarded g;
  auto slow = std::make_unique<testsupport::SlowClients>(g.port, httpserver::kMaxConnectionsPerAddress, "127.0.0.1",
                                                         "GET /hello HTTP/1.1\r\n", 0);
  ASSERT_EQ(slow->connected(), httpserver::kMaxConnectionsPerAddress);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return g.server.connections_served("127.0.0.1") == httpserver::kMaxConnectionsPerAddress; }));
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_line(exchange_from(g.port, "127.0.0.2", request)), "HTTP/1.1 200 OK");
  // The same address waits its turn...
  const int fd = testsupport::loopback_connect(g.port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0);
  // ...and is served as soon as one of its others ends.
  slow.reset();
  EXPECT_EQ(::poll(&p, 1, 3000), 1);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(status_line(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)), "HTTP/1.1 200 OK");
  ::close(fd);
}

// Heads are read by one thread: connections that never finish theirs, from many
// addresses, leave the workers free; past the bound the one silent longest gives way.
TEST(GuardedServer, UnfinishedHeadsHoldNoWorkerAndAreBounded) {
  Guarded g(httpserver::kRequestHeadDeadlineMs, 40);
  testsupport::SlowClientsFromMany slow(g.port, 10, 4, 10, "GET /hello HTTP/1.1\r\n", 0);
  auto held = [&] { return slow.total([&](const std::string& a) { return g.server.connections_served(a); }); };
  ASSERT_EQ(slow.connected(), 40u);
  ASSERT_TRUE(testsupport::wait_until([&] { return held() == 40; }));
  // Far more than the pool's base threads are held; a whole request is answered beside them.
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_line(exchange_from(g.port, "127.0.0.2", request)), "HTTP/1.1 200 OK");
  // One more that stays in its head takes the place of one of them.
  testsupport::SlowClients newcomer(g.port, 1, "127.0.0.3", "GET /hello HTTP/1.1\r\n", 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return g.server.connections_served("127.0.0.3") == 1 && held() == 39; }));
  EXPECT_EQ(status_line(exchange_from(g.port, "127.0.0.2", request)), "HTTP/1.1 200 OK");
}

}  // namespace
