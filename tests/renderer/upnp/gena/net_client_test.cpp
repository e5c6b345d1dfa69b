/*
 * Checks the URL parser and the HTTP client against scripted loopback peers, one behaviour per
 * scenario. A peer takes a free port when constructed and runs its behaviour on a thread per
 * connection, so a test builds the peer first, then sends to its port and inspects the returned
 * reply. Those threads are detached and may outlive the peer, which decides what a behaviour may
 * capture.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shared/net/net_client.h"
#include "tests/renderer/upnp/gena/loopback_peer.h"

namespace {

using testpeer::Peer;

TEST(ParseHttpUrl, SplitsHostPortAndPath) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int32_t port;
    std::string path;
  };
  // A bad port does not fail the parse: "abc", 65536 and the twenty-digit number each return true
  // with port 0. An empty host does fail it, yet port 80 and "/x" are still written.
  const std::vector<Case> cases = {
      {"http://192.168.1.10:49152/event/sub1", true, "192.168.1.10", 49152, "/event/sub1"},
      {"http://host", true, "host", 80, "/"},
      {"http://host:abc/", true, "host", 0, "/"},
      {"http://:80/x", false, "", 80, "/x"},
      // An over-long port must not throw or wrap: it is no port at all.
      {"http://h:99999999999999999999/", true, "h", 0, "/"},
      {"http://h:65536/", true, "h", 0, "/"},
  };
  for (const auto& c : cases) {
    // Start values that no row expects, so an output the parser leaves unwritten shows up as a
    // mismatch.
    std::string host = "?", path = "?";
    int32_t port = -1;
    EXPECT_EQ(parse_http_url(c.url, host, port, path), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  // The scheme match is case-sensitive, and a URL refused for its scheme leaves the host as it
  // was.
  for (std::string bad : {"HTTP://host/", "https://host/", "ftp://h/", ""}) {
    std::string host = "unchanged", path;
    int32_t port = 7;
    EXPECT_FALSE(parse_http_url(bad, host, port, path)) << bad;
    EXPECT_EQ(host, "unchanged");
  }
}

TEST(SendHttpRequest, ReadsRepliesAndNamesEachFailure) {
  struct Case {
    const char* what;
    std::string answer;  // written after the request has been read
    int32_t status;
    std::string error;
  };
  // The 17 bytes are the status line with its CRLF. The garbage row ends in a blank line, so it
  // counts as complete: status 0 and no error text.
  const std::vector<Case> cases = {
      {"headers only", "HTTP/1.1 200 OK\r\nSID: x\r\n\r\n", 200, ""},
      {"error status still delivered", "HTTP/1.1 500 Oops\r\n\r\n", 500, ""},
      {"no blank line", "HTTP/1.1 200 OK\r\n", 0, "sent, but the reply was incomplete (17 bytes)"},
      {"closed without answer", "", 0,
       "sent, but no reply within 2000 ms or the connection was closed"},
      {"status line without blank", "garbage\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    // Captured by value because the connection thread is not joined when the peer is destroyed.
    Peer peer([answer](int fd) {
      testpeer::read_request(fd);
      testpeer::write_text(fd, answer);
    });
    HttpReply r = send_http_request("127.0.0.1", peer.port(), "NOTIFY", "/cb",
                                    {{"NT", "upnp:event"}}, "<x/>", 2000);
    EXPECT_EQ(r.status, c.status) << c.what;
    // ok means that a status was parsed, not that it was a success: the 500 row expects true.
    EXPECT_EQ(r.ok, c.status > 0) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.headers["SID"], "x");
    }
  }
}

TEST(SendHttpRequest, WritesTheRequestAsDocumented) {
  std::string seen;
  std::mutex m;
  Peer peer([&](int fd) {
    std::string req = testpeer::read_request(fd);
    {
      std::lock_guard<std::mutex> lock(m);
      seen = req;
    }
    // Answered only after the request is stored, so a successful reply guarantees that seen is
    // filled.
    testpeer::write_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
  });
  HttpReply r = send_http_request("127.0.0.1", peer.port(), "NOTIFY", "/a/b",
                                  {{"NT", "upnp:event"}, {"Content-Type", "text/xml"}}, "hello", 2000);
  ASSERT_TRUE(r.ok) << r.error;
  std::lock_guard<std::mutex> lock(m);
  // Content-Type is expected before NT although the call lists NT first.
  EXPECT_EQ(seen, "NOTIFY /a/b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                      "\r\nContent-Type: text/xml\r\nNT: upnp:event\r\nContent-Length: 5\r\n"
                      "Connection: close\r\n\r\nhello");
}

TEST(SendHttpRequest, RefusedConnectionIsNamed) {
  int port;
  {
    // Leaving this scope closes the listening socket, which frees a port where nothing accepts.
    Peer gone([](int) {});
    port = gone.port();
  }
  HttpReply r = send_http_request("127.0.0.1", port, "NOTIFY", "/", {}, "", 1000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "connection refused");
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(connect_with_timeout("no-such-host.invalid", 80, 1000), kInvalidSocket);
  EXPECT_EQ(net_last_error(), "address lookup failed");
}

// A subscriber picks the callback server, so neither a flood nor a trickle may hold the
// sender beyond its bounds.
TEST(SendHttpRequest, HostilePeersCannotHoldTheSender) {
  Peer flood([](int fd) {
    testpeer::read_request(fd);
    std::string chunk(65536, 'x');
    testpeer::write_text(fd, "HTTP/1.1 200 OK\r\nX: ");
    // Up to 4 MiB in a single header line that never ends; the client is expected to stop at 65536
    // bytes.
    for (int i = 0; i < 64; ++i) testpeer::write_text(fd, chunk);
  });
  HttpReply r = send_http_request("127.0.0.1", flood.port(), "NOTIFY", "/", {}, "", 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("incomplete (65536 bytes)"), std::string::npos) << r.error;

  Peer trickle([](int fd) {
    testpeer::read_request(fd);
    // One byte every 100 ms for about 4 s: no gap reaches the 500 ms timeout, so only a limit on
    // the whole exchange ends it within 1500 ms.
    for (int i = 0; i < 40; ++i) {
      testpeer::write_text(fd, "H");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  r = send_http_request("127.0.0.1", trickle.port(), "NOTIFY", "/", {}, "", 500);
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

  // A peer that answers in full but keeps the connection open is not waited on.
  Peer keep_open([](int fd) {
    testpeer::read_request(fd);
    testpeer::write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Holds the connection past the 1000 ms bound, so the client must finish on Content-Length,
    // not on the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  t0 = std::chrono::steady_clock::now();
  r = send_http_request("127.0.0.1", keep_open.port(), "NOTIFY", "/", {}, "", 3000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

}  // namespace
