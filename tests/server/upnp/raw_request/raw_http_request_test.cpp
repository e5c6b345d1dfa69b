/*
 * Checks what server_send_http_request writes and how it reads the reply, against a loopback peer
 * that plays one scripted exchange. The peer listens before its thread starts, so a request cannot
 * come too early. request() sends and then joins that thread, after which what the peer received
 * and counted is final. A peer therefore serves a single request().
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/upnp/raw_http_request.h"

namespace {

// A loopback peer that reads one request, answers `reply` and closes.
struct ScriptedPeer {
  int listener = -1;
  uint16_t port = 0;
  std::string reply;
  std::string received;
  std::atomic<int> connections{0};
  std::thread thread;

  explicit ScriptedPeer(std::string answer, int wait_ms = 1500) : reply(std::move(answer)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // sin_port was left 0, so the system chose a free port at bind; this reads it back.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener, 4);
    thread = std::thread([this, wait_ms] {
      pollfd p{listener, POLLIN, 0};
      // Ends the thread when nobody connects, so the join in request() returns for refused
      // requests too.
      if (poll(&p, 1, wait_ms) <= 0) return;
      int fd = accept(listener, nullptr, nullptr);
      ++connections;
      char buf[4096];
      // The request ends with its empty line; the tests send short bodies with it.
      while (received.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
      // Without MSG_NOSIGNAL, writing to a connection the client has already closed could end the
      // test process with SIGPIPE.
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  ~ScriptedPeer() {
    // request() has usually joined already, and joining a second time would throw.
    if (thread.joinable()) thread.join();
    close(listener);
  }
  RawHttpReply request(const std::map<std::string, std::string>& headers = {}, const std::string& path = "/x") {
    RawHttpReply r = server_send_http_request("127.0.0.1", port, "NOTIFY", path, headers, "", 2000);
    thread.join();
    return r;
  }
};

TEST(RawHttpRequest, RepliesAsTheyArrive) {
  struct Case {
    std::string reply;
    int32_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.1 412 Precondition Failed\r\nSID:  uuid:1\r\n\r\nbody", 412, "body"},
      {"", 0, ""},                                  // closed without a word
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", 0, ""},  // the head never ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer(c.reply);
    RawHttpReply r = peer.request();
    EXPECT_EQ(r.status, c.status);
    // ok tells that a reply was read, not that it was a success: 412 counts as ok.
    EXPECT_EQ(r.ok, c.status > 0);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 412) {
      EXPECT_EQ(r.headers["SID"], "uuid:1");
    }
  }
}

TEST(RawHttpRequest, RequestTextHasSortedHeadersAndALength) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n");
  peer.request({{"SEQ", "0"}, {"NT", "upnp:event"}, {"CONTENT-TYPE", "text/xml"}}, "/cb");
  // The headers are given as SEQ, NT, CONTENT-TYPE and leave in the map's order, between Host and
  // the two closing lines.
  EXPECT_EQ(peer.received, "NOTIFY /cb HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) +
                               "\r\nCONTENT-TYPE: text/xml\r\nNT: upnp:event\r\nSEQ: 0\r\n"
                               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// A value with a line break would start header lines of the caller's choosing.
TEST(RawHttpRequest, LineBreaksAreRefusedBeforeAnythingIsSent) {
  // The breaks sit in a value, in a name and in the path; the colon in "A:B" would end the name
  // early and be read as A with the value "B: 1".
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"SID", "uuid:1\r\nX-Evil: 1"}}, "/x"},
      {{{"SID\n", "1"}}, "/x"},
      {{{"A:B", "1"}}, "/x"},
      {{}, "/x HTTP/1.1\r\nX-Evil: 1\r\n"},
  };
  for (const auto& [headers, path] : cases) {
    // No connection is expected, so each case waits out this time; hence 100 and not the default
    // 1500.
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n", 100);
    RawHttpReply r = peer.request(headers, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(peer.connections.load(), 0);
  }
}

}  // namespace
