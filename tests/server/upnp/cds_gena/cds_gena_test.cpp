/*
 * Tests the event subscription server in two ways: by calling server_gena_dispatch with ready-made
 * headers, and by sending raw HTTP over loopback to an accept loop in this process. Receiver plays
 * the subscriber, so NOTIFY requests can be read back and compared. The subscription table,
 * library state and fake clock are process-wide, so the fixture empties the table and installs the
 * clock before its tests, and expiry is reached by moving the clock, not by sleeping. A test that
 * expects a delivery waits for the request, or for the sender to go idle, before it checks the
 * result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/net/tcp_connect.h"
#include "platform/net/tcp_listen.h"
#include "server/base/server_log.h"
#include "server/library/library_state.h"
#include "server/upnp/cds_gena.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/private_netns.h"
#include "tests/support/env_skip.h"

namespace {

using namespace std::chrono_literals;

// A control point's event receiver on loopback: records each NOTIFY and answers with
// the status it is told to. Its thread owns what it records, so that it may outlive the
// test that made it.
class Receiver {
 public:
  // Binding to port 0 lets the system pick a free port, which bound_port then reads back for
  // url(). The socket listens before the thread starts, so a connection made right after
  // construction waits in the backlog and is not refused.
  explicit Receiver(int status) : state_(std::make_shared<State>()) {
    state_->status = status;
    state_->socket = platform::tcp_open();
    platform::tcp_bind_any(state_->socket, 0);
    platform::tcp_listen(state_->socket, 8);
    port_ = platform::bound_port(state_->socket);
    // The lambda holds its own shared_ptr to the state. serve never returns, so the socket, mutex
    // and request list stay valid after the Receiver is destroyed.
    std::thread([state = state_] { serve(*state); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  // The n-th request (0-based), waiting up to 5 s for it.
  std::string request(size_t n) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is checked under the lock before sleeping, so a request that has already
    // arrived is returned at once. After 5 s without it the result is an empty string, which makes
    // the caller's comparison fail instead of hanging the run.
    state_->cv.wait_for(lock, 5s, [&] { return state_->requests.size() > n; });
    return state_->requests.size() > n ? state_->requests[n] : std::string();
  }
  // Does not wait, so a caller expecting deliveries has to let the sender finish first, for
  // example with server_gena_wait_idle.
  size_t count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests.size();
  }

 private:
  // status and socket are set before the serving thread starts and not changed afterwards, so they
  // are read without the lock. requests is shared between threads and is touched only while mutex
  // is held.
  struct State {
    int status = 200;
    platform::SocketHandle socket;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> requests;
  };
  // Handles one connection at a time and one request per connection: read it whole, record it,
  // answer, close.
  static void serve(State& state) {
    while (true) {
      std::string peer;
      const platform::SocketHandle c = platform::tcp_accept(state.socket, peer);
      if (c == platform::kNoSocket) continue;
      std::string text;
      char buf[4096];
      while (true) {
        const size_t head = text.find("\r\n\r\n");
        if (head != std::string::npos) {
          const size_t cl = text.find("Content-Length: ");
          // The 16 skipped characters are "Content-Length: ", and stoul stops at the carriage
          // return after the digits. With the blank line found at offset 200 and a length of 50,
          // reading goes on until 200 + 4 + 50 = 254 bytes are there. Without the header the
          // request ends at the blank line.
          const size_t want = cl == std::string::npos ? 0 : std::stoul(text.substr(cl + 16));
          if (text.size() >= head + 4 + want) break;
        }
        const long n = platform::tcp_receive(c, buf, sizeof buf, 2000);
        // A close, an error or 2 s of silence ends the reading, and whatever has arrived is still
        // recorded and answered.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      {
        // Counted before the reply: the sender may look at the count as soon as it has one.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.requests.push_back(text);
        state.cv.notify_all();
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(state.status) + " X\r\nContent-Length: 0\r\n\r\n";
      platform::tcp_send(c, reply.data(), reply.size());
      platform::close_socket_handle(c);
    }
  }
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// Atomic because server threads may read the clock while a test moves it. It is not set back
// between tests, so expected times are written relative to fake_now() and not as fixed numbers.
std::atomic<int64_t> g_now{1'800'000'000};
int64_t fake_now() { return g_now.load(); }

uint16_t event_port() {
  // The static initialiser runs once, on first use, so the tests share one port and one accept
  // loop that lasts until the process ends. That loop works on the same subscription table as the
  // direct calls to server_gena_dispatch.
  static uint16_t port = [] {
    const platform::SocketHandle s = platform::tcp_open();
    platform::tcp_bind_any(s, 0);
    platform::tcp_listen(s, kServerGenaBacklog);
    std::thread([s] { server_gena_accept_loop(s); }).detach();
    return platform::bound_port(s);
  }();
  return port;
}

// One raw request to the event port; the whole reply.
std::string raw(const std::string& request) {
  // Returns an empty string when the server closes without answering. The loop below treats the
  // server's close as the end of the reply, or gives up after 3 s of silence.
  platform::ConnectFailure why;
  int error = 0;
  const platform::SocketHandle s = platform::tcp_connect("127.0.0.1", event_port(), 2000, why, error);
  EXPECT_NE(s, platform::kNoSocket);
  platform::tcp_send(s, request.data(), request.size());
  std::string reply;
  char buf[4096];
  long n;
  while ((n = platform::tcp_receive(s, buf, sizeof buf, 3000)) > 0) reply.append(buf, static_cast<size_t>(n));
  platform::close_socket_handle(s);
  return reply;
}

std::string reply_header(const std::string& reply, const std::string& name) {
  // Starting the match at a line break keeps the name from being found inside another header or
  // value. The 4 added below covers that "\r\n" and the ": ", so for "SID" the value starts 7
  // characters after the match. The name's case must match exactly.
  const size_t p = reply.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  const size_t start = p + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

class GenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left by an earlier test would otherwise count in gena_subscriber_count and against
    // the limits.
    clear_server_subscriptions();
    set_server_gena_clock(fake_now);
    server_log_init(2, true);
  }
  void TearDown() override { set_server_gena_clock(nullptr); }
  // Calls the dispatcher without a socket and hands back the reply without running its afterSend.
  // No initial event goes out this way, so event counts and seq in the tests that use it come from
  // library changes alone. Giving a sid turns the call into a renewal.
  ServerGenaReply subscribe(const std::string& service, const std::string& callback, const std::string& sid = {},
                            const std::string& client = "127.0.0.1") {
    ServerGenaHeaders h{{"callback", callback}, {"nt", "upnp:event"}};
    if (!sid.empty()) h["sid"] = sid;
    return server_gena_dispatch("SUBSCRIBE", service, h, client);
  }
};

TEST_F(GenaTest, SubscribeRenewAndUnsubscribeAnswers) {
  const std::string cb = "<http://127.0.0.1:4000/cb>";
  struct Case {
    std::string method, service, callback, sid;
    int status;
  };
  // The first two rows create subscriptions and the rest must leave the table untouched. They show
  // that method names are case-sensitive, that a callback needs its angle brackets, and that an
  // unknown SID is refused even next to a usable callback.
  const std::vector<Case> cases = {
      {"SUBSCRIBE", "ContentDirectory", cb, "", 200},
      {"SUBSCRIBE", "ConnectionManager", cb, "", 200},
      {"SUBSCRIBE", "AVTransport", cb, "", 412},
      {"SUBSCRIBE", "", cb, "", 412},
      {"SUBSCRIBE", "ContentDirectory", "http://127.0.0.1:4000/cb", "", 412},
      {"SUBSCRIBE", "ContentDirectory", "<>", "", 412},
      {"SUBSCRIBE", "ContentDirectory", "", "", 412},
      {"SUBSCRIBE", "ContentDirectory", cb, "uuid:unknown", 412},
      {"UNSUBSCRIBE", "ContentDirectory", "", "uuid:unknown", 412},
      {"GET", "ContentDirectory", cb, "", 405},
      {"subscribe", "ContentDirectory", cb, "", 405},
      // Callbacks that point anywhere but back at the subscriber are refused.
      {"SUBSCRIBE", "ContentDirectory", "<http://10.1.1.1:4000/cb>", "", 412},
      {"SUBSCRIBE", "ContentDirectory", "<http://localhost:4000/cb>", "", 412},
      {"SUBSCRIBE", "ContentDirectory", "<http://127.0.0.1:0/cb>", "", 412},
      {"SUBSCRIBE", "ContentDirectory", "<ftp://127.0.0.1/cb>", "", 412},
  };
  for (const Case& c : cases) {
    // No nt header is sent, and the first two rows still answer 200. An empty sid is left out of
    // the map, so those rows ask for a new subscription and not a renewal.
    ServerGenaHeaders h{{"callback", c.callback}};
    if (!c.sid.empty()) h["sid"] = c.sid;
    EXPECT_EQ(server_gena_dispatch(c.method, c.service, h, "127.0.0.1").status, c.status)
        << c.method << " " << c.service << " " << c.callback;
  }
  EXPECT_EQ(gena_subscriber_count(), 2u);

  // Of several callback URLs the first is the one stored. Nothing is sent to it here, so the port
  // needs no listener.
  const ServerGenaReply made = subscribe("ContentDirectory", "<http://127.0.0.1:1/a><http://127.0.0.1:2/b>");
  const std::string sid = made.headers.at("SID");
  EXPECT_TRUE(std::regex_match(sid, std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(made.headers.at("TIMEOUT"), "Second-1800");
  EXPECT_TRUE(made.afterSend);
  EXPECT_EQ(server_subscriptions_copy().at(sid).callbackUrl, "http://127.0.0.1:1/a");
  // Without a TIMEOUT header the lease is 1800 s from the clock's current value: made at
  // 1,800,000,000, it would run out at 1,800,001,800.
  EXPECT_EQ(server_subscriptions_copy().at(sid).expiry, fake_now() + 1800);

  // Renewal: keeps seq and callback, moves the expiry, sends nothing.
  g_now += 100;
  // The service and callback differ from the original on purpose: the SID alone picks the entry,
  // and the stored callback must survive.
  const ServerGenaReply renewed = subscribe("ConnectionManager", "<http://127.0.0.1:9/x>", sid);
  EXPECT_EQ(renewed.status, 200);
  EXPECT_FALSE(renewed.afterSend);
  EXPECT_EQ(renewed.headers, (std::map<std::string, std::string>{{"SID", sid}, {"TIMEOUT", "Second-1800"}}));
  EXPECT_EQ(server_subscriptions_copy().at(sid).expiry, fake_now() + 1800);
  EXPECT_EQ(server_subscriptions_copy().at(sid).callbackUrl, "http://127.0.0.1:1/a");

  // The service name is ignored when unsubscribing. The second call answers 412 because the first
  // one removed the entry.
  EXPECT_EQ(server_gena_dispatch("UNSUBSCRIBE", "Whatever", {{"sid", sid}}, "127.0.0.1").status, 200);
  EXPECT_EQ(server_gena_dispatch("UNSUBSCRIBE", "Whatever", {{"sid", sid}}, "127.0.0.1").status, 412);
}

// A control point with two addresses in our subnet (wired and Wi-Fi) may name either.
TEST_F(GenaTest, ACallbackAtTheSubscribersSecondAddressIsAccepted) {
  std::string why;
  if (!testsupport::enter_private_lan_netns("10.78.0.1", why)) ORVANE_SKIP_WITHOUT(why);
  EXPECT_EQ(server_gena_dispatch("SUBSCRIBE", "ContentDirectory", {{"callback", "<http://10.78.0.21:4000/cb>"}},
                                 "10.78.0.20").status,
            200);
  // In turn: an address in another subnet, the address given to this namespace, and loopback. None
  // of them may stand in for the subscriber at 10.78.0.20.
  for (const char* host : {"10.79.0.21", "10.78.0.1", "127.0.0.1"}) {
    EXPECT_EQ(server_gena_dispatch("SUBSCRIBE", "ContentDirectory",
                                   {{"callback", std::string("<http://") + host + ":4000/cb>"}}, "10.78.0.20")
                  .status,
              412)
        << host;
  }
  EXPECT_EQ(gena_subscriber_count(), 1u);
}

TEST_F(GenaTest, OneClientCannotFillTheTable) {
  // All the calls succeed, even the three beyond the client's share, so a client at its limit
  // loses an old subscription instead of being refused a new one.
  for (size_t i = 0; i < kMaxSubscriptionsPerClient + 3; ++i) {
    g_now += 1;
    EXPECT_EQ(subscribe("ContentDirectory", "<http://127.0.0.1:4000/cb>").status, 200);
  }
  EXPECT_EQ(gena_subscriber_count(), kMaxSubscriptionsPerClient);
  // The clock moves one second per subscription, so the newest entry expires at now + 1800 and
  // each older one a second sooner. The strict bound admits ages of 0 to 7 s, which means the
  // oldest entries were the ones replaced. A per-client limit above 8 would need a wider margin.
  for (const auto& [sid, sub] : server_subscriptions_copy()) EXPECT_GT(sub.expiry, fake_now() + 1800 - 8);

  clear_server_subscriptions();
  for (size_t i = 0; i < kMaxServerSubscriptions; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    ASSERT_EQ(subscribe("ContentDirectory", "<http://" + ip + ":4000/cb>", {}, ip).status, 200);
  }
  // A full table of live entries refuses a newcomer and does not push out another client's
  // subscription.
  EXPECT_EQ(subscribe("ContentDirectory", "<http://10.9.9.9:4000/cb>", {}, "10.9.9.9").status, 412);
  g_now += 1801;  // expired entries make room
  EXPECT_EQ(subscribe("ContentDirectory", "<http://10.9.9.9:4000/cb>", {}, "10.9.9.9").status, 200);
  // A count of 1 shows that the expired entries were all removed, not just one to make room.
  EXPECT_EQ(gena_subscriber_count(), 1u);
}

TEST(GenaText, PathsRepliesAndBodies) {
  // The prefix has to match exactly and the rest has to be a plain name. Underscores and digits
  // are accepted, while a query string makes the whole path yield an empty service.
  const std::vector<std::pair<std::string, std::string>> paths = {{"/event/ContentDirectory", "ContentDirectory"},
                                                                   {"/event/ContentDirectory?x=1", ""},
                                                                   {"/event/", ""},
                                                                   {"/events/ContentDirectory", ""},
                                                                   {"/event/Content_Directory2", "Content_Directory2"}};
  for (const auto& [path, service] : paths) EXPECT_EQ(gena_service_from_path(path), service) << path;

  ServerGenaReply r;
  r.status = 405;
  const std::string text = server_gena_reply_text(r);
  EXPECT_TRUE(std::regex_search(text, std::regex("^HTTP/1\\.1 405 Method Not Allowed\r\nDATE: [A-Z][a-z]{2}, [0-9]{2} "
                                                 "[A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\nSERVER: [A-Za-z]+/[0-9]+\\.[0-9]+ "
                                                 "UPnP/1.0 Vestamar/0.3.5\r\nContent-Length: 0\r\nConnection: "
                                                 "close\r\n\r\n$")))
      << text;
  r.status = 200;
  // Given with TIMEOUT first but expected with SID first below, because the headers are written in
  // the map's sorted order.
  r.headers = {{"TIMEOUT", "Second-1800"}, {"SID", "uuid:x"}};
  EXPECT_NE(server_gena_reply_text(r).find("200 OK\r\n"), std::string::npos);
  EXPECT_NE(server_gena_reply_text(r).find("SID: uuid:x\r\nTIMEOUT: Second-1800\r\nContent-Length: 0"),
            std::string::npos);

  // 3,000,000,000 is above 2,147,483,647, so formatting the id as a signed 32-bit number would
  // show up here as a negative value.
  library::library_state().system_update_id = 3000000000u;
  EXPECT_EQ(server_propertyset_xml("ContentDirectory"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><SystemUpdateID>3000000000</SystemUpdateID></e:property>"
            "<e:property><ContainerUpdateIDs></ContainerUpdateIDs></e:property></e:propertyset>");
  EXPECT_EQ(server_evented_values("ConnectionManager").size(), 3u);
  EXPECT_TRUE(server_evented_values("AVTransport").empty());
}

TEST_F(GenaTest, OnTheWireInitialEventThenLibraryChanges) {
  Receiver cp(200);
  // Set before subscribing, because the initial event reports the id current when it is built.
  library::library_state().system_update_id = 41;
  // The odd case of the callback header and the extra spaces after its colon check that names
  // match in any case and that leading spaces are dropped.
  const std::string reply = raw("SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nHOST: x\r\ncallBACK:   <" +
                                cp.url() + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply_header(reply, "TIMEOUT"), "Second-300");
  const std::string sid = reply_header(reply, "SID");

  // The initial event goes out after the SUBSCRIBE reply, so it may not have arrived yet when raw
  // returns. request(0) waits for it.
  const std::string first = cp.request(0);
  EXPECT_EQ(first.rfind("NOTIFY /cb HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Type: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
                       "SEQ: 0\r\nSID: " + sid + "\r\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("<SystemUpdateID>41</SystemUpdateID>"), std::string::npos);

  // The id is changed before the notification so that the event built from it carries 42.
  library::library_state().system_update_id = 42;
  notify_library_changed();
  const std::string second = cp.request(1);
  EXPECT_NE(second.find("SEQ: 1\r\n"), std::string::npos);
  EXPECT_NE(second.find("<SystemUpdateID>42</SystemUpdateID><"), std::string::npos);

  // A tab after the colon is not trimmed, so that SID is unknown.
  EXPECT_EQ(raw("UNSUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nSID:\t" + sid + "\r\n\r\n").rfind("HTTP/1.1 412", 0),
            0u);
  // This one succeeds with a lower-case header name, bare line feeds at the end and an unrelated
  // path, because only the SID decides.
  EXPECT_EQ(raw("UNSUBSCRIBE /x HTTP/1.1\r\nsid: " + sid + "\n\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(raw("GET /event/ContentDirectory HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405 Method Not Allowed", 0), 0u);
  EXPECT_EQ(gena_subscriber_count(), 0u);
}

TEST_F(GenaTest, AnyAnswerCountsAsDeliveredAndAnUnreachableSubscriberLapses) {
  Receiver refusing(412);
  ASSERT_EQ(subscribe("ContentDirectory", "<" + refusing.url() + ">").status, 200);
  notify_library_changed();
  notify_library_changed();
  // Deliveries happen in the background, so the count and seq are stable only once nothing is
  // pending. A return of 0 means that point was reached within the 10 s.
  ASSERT_EQ(server_gena_wait_idle(10000), 0);
  EXPECT_EQ(refusing.count(), 2u);
  // seq holds the number the next event will carry. The two events went out as 0 and 1, which
  // leaves 2, although the receiver answered both with 412.
  EXPECT_EQ(server_subscriptions_copy().begin()->second.seq, 2);

  clear_server_subscriptions();
  // Nothing listens on this port: every attempt fails.
  const platform::SocketHandle closed = platform::tcp_open();
  // Binding picks a free port number, and closing the socket without ever listening leaves that
  // port with nobody to answer.
  platform::tcp_bind_any(closed, 0);
  const uint16_t dead_port = platform::bound_port(closed);
  platform::close_socket_handle(closed);
  ASSERT_EQ(subscribe("ContentDirectory", "<http://127.0.0.1:" + std::to_string(dead_port) + "/cb>").status, 200);
  testing::internal::CaptureStderr();
  notify_library_changed();
  ASSERT_EQ(server_gena_wait_idle(10000), 0);
  // A failed delivery still uses up its sequence number, and the subscription stays because its
  // lease has not run out.
  EXPECT_EQ(server_subscriptions_copy().begin()->second.seq, 1);
  // Now the lease is over as well, and it takes both the expiry and the failed delivery to drop
  // the entry.
  g_now += 1801;
  notify_library_changed();
  server_gena_wait_idle(10000);
  // Taken only after the sender is idle, since the lines come from the background deliveries. The
  // capture spans both failures, so it holds the warning as well as the drop.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(gena_subscriber_count(), 0u);
  EXPECT_NE(log.find("[WARN] [gena] NOTIFY failed for SID="), std::string::npos);
  EXPECT_NE(log.find("[INFO] [gena] dropping expired, unreachable subscription SID="), std::string::npos);
}

TEST_F(GenaTest, IdleConnectionsCannotTakeEveryThread) {
  // Idle connections from enough addresses, each within its own share, to hold every thread.
  std::vector<std::unique_ptr<testsupport::SlowClients>> idle;
  for (int held = 0, host = 1; held < kMaxGenaConnections; held += kMaxGenaConnectionsPerAddress, ++host) {
    const std::string source = "127.0.0." + std::to_string(host);
    idle.push_back(std::make_unique<testsupport::SlowClients>(
        event_port(), static_cast<size_t>(std::min(kMaxGenaConnectionsPerAddress, kMaxGenaConnections - held)), source.c_str(), "", 0));
  }
  ASSERT_TRUE(testsupport::wait_until([] { return server_gena_open_connections() == kMaxGenaConnections; }))
      << server_gena_open_connections();
  // One more, from an address that holds none, is closed without waiting for its request:
  // the idle ones, older than it, still hold their threads when it goes.
  const int extra = testsupport::loopback_connect(event_port(), "127.0.0.200");
  ASSERT_GE(extra, 0);
  pollfd p{extra, POLLIN, 0};
  char c;
  // poll reports the socket readable on a close too, and recv returning 0 then means the server
  // closed it without sending a byte.
  EXPECT_TRUE(::poll(&p, 1, 3 * kServerGenaReceiveTimeoutMs) == 1 && ::recv(extra, &c, 1, 0) == 0);
  EXPECT_EQ(server_gena_open_connections(), kMaxGenaConnections);
  ::close(extra);
  idle.clear();
  // Answered again once the server has seen the idle ones go.
  EXPECT_TRUE(testsupport::wait_until([] { return raw("GET /event/ContentDirectory HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0) == 0; }));
}

// One host holding its share of event connections leaves the others to everyone else.
TEST_F(GenaTest, OneAddressCannotTakeEveryConnection) {
  // The unfinished "SUBSCRIBE" has no blank line, so the server goes on waiting for the rest of
  // the head and each connection keeps its place.
  testsupport::SlowClients idle(event_port(), kMaxGenaConnectionsPerAddress, "127.0.0.1", "SUBSCRIBE", 0);
  ASSERT_EQ(idle.connected(), static_cast<size_t>(kMaxGenaConnectionsPerAddress));
  const std::string get = "GET /event/ContentDirectory HTTP/1.1\r\n\r\n";
  // Refused at once: every answer would have waited for the head's time-out.
  const auto t0 = std::chrono::steady_clock::now();
  // An empty reply means the connection was closed unanswered. The attempt is repeated because the
  // server may not yet have counted all the idle connections, in which case this request still
  // gets its 405.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::exchange_from(event_port(), "127.0.0.1", get, 3000).empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(testsupport::exchange_from(event_port(), "127.0.0.2", get).rfind("HTTP/1.1 405", 0), 0u);
}

// A byte every two seconds never trips a read time-out; the head's own deadline ends it.
TEST_F(GenaTest, AHeadMustArriveWholeWithinTheTimeOut) {
  platform::ConnectFailure why;
  int error = 0;
  const platform::SocketHandle slow = platform::tcp_connect("127.0.0.1", event_port(), 2000, why, error);
  const auto t0 = std::chrono::steady_clock::now();
  // There is no blank line at the end, so the head never becomes complete. Its 57 bytes at up to 2
  // s each would take nearly two minutes, far longer than the limit checked below.
  const std::string head = "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nX: abcdefghij";
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    platform::tcp_send(slow, head.data() + i, 1);
    char c;
    // The 2 s receive is also the pause between bytes. 0 means the server has closed, while a
    // time-out returns another value and the loop goes on.
    closed = platform::tcp_receive(slow, &c, 1, 2000) == 0;
  }
  EXPECT_TRUE(closed);
  // The 3 s of slack covers the receive that may be in progress when the deadline falls, plus
  // scheduling delays.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kServerGenaReceiveTimeoutMs + 3000));
  platform::close_socket_handle(slow);
}

TEST_F(GenaTest, LibraryChangeWithOnlyConnectionManagerSubscribersIsSilent) {
  Receiver cp(200);
  ASSERT_EQ(subscribe("ConnectionManager", "<" + cp.url() + ">").status, 200);
  testing::internal::CaptureStderr();
  notify_library_changed();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Zero is exact: the direct subscribe sends no initial event, and a library change concerns
  // ContentDirectory subscribers.
  EXPECT_EQ(cp.count(), 0u);
}

}  // namespace
