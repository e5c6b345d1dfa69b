/*
 * Drives the GENA event path at three depths: the XML bodies alone, delivery to subscribers, and
 * the listener behind a real TCP port. State comes from the fake values map, a pass or a new
 * subscription turns it into NOTIFY requests, and loopback receivers record what arrives.
 * Subscriptions live in one process-wide table behind a mutex, which the fixtures empty before
 * each test. Deliveries can outlast the call that caused them, so tests wait for idle before they
 * count, save or clear. The listener is started once for its suite and serves its tests from a
 * detached thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "renderer/upnp/gena_listener.h"
#include "renderer/upnp/gena_notify.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "shared/xml/xml_text.h"
#include "tests/renderer/upnp/gena/fake_values.h"
#include "tests/renderer/upnp/gena/loopback_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using testpeer::NotifyReceiver;

// Takes the table's mutex itself, and that mutex is not recursive, so a caller must have released
// its own lock first.
void clear_table() {
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  gena_subscriptions().clear();
}

// LastChange holds a whole XML document as escaped text. One unescape gives that document back
// with its attribute values still escaped once: x=1&amp;amp;y=2 on the wire becomes x=1&amp;y=2
// here.
std::string last_change_inner(const std::string& body) {
  return xml_unescape(xml_element_text(body, "LastChange"));
}

// The same values are rendered in both forms, so a change to one form that leaks into the other
// shows up as a mismatch.
TEST(GenaBodies, LastChangeForEachServiceAndKind) {
  const EventedValues rc = {{"Mute", "0"}, {"Volume", "30"}};
  // TransportStatus and TransportPlaySpeed are left out on purpose: the standard form has to add
  // them itself, and the other form has to do without them.
  const EventedValues avt = {{"CurrentTrackURI", "http://s/a?x=1&y=2"},
                             {"TransportState", "PLAYING"}};
  struct Case {
    std::string service;
    EventedValues values;
    // True expects the service's own namespace and, for RenderingControl, a channel attribute.
    // False expects the AVT namespace even for RenderingControl, and no channel.
    bool standard;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"RenderingControl", rc, true,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"><InstanceID val=\"0\">"
       "<Mute channel=\"Master\" val=\"0\"/><Volume channel=\"Master\" val=\"30\"/></InstanceID></Event>"},
      {"RenderingControl", rc, false,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<Mute val=\"0\"/><Volume val=\"30\"/></InstanceID></Event>"},
      {"AVTransport", avt, true,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<CurrentTrackURI val=\"http://s/a?x=1&amp;y=2\"/><TransportState val=\"PLAYING\"/>"
       "<TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/></InstanceID></Event>"},
      {"AVTransport", avt, false,
       "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
       "<CurrentTrackURI val=\"http://s/a?x=1&amp;y=2\"/><TransportState val=\"PLAYING\"/>"
       "</InstanceID></Event>"},
  };
  for (const auto& c : cases) {
    const std::string body = renderer_last_change_xml(c.service, c.values, c.standard);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\"?><e:propertyset "
                         "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>",
                         0),
              0u);
    EXPECT_EQ(last_change_inner(body), c.inner) << c.service << " " << c.standard;
  }
  // Values are escaped twice in the text on the wire; a property set escapes once.
  EXPECT_NE(renderer_last_change_xml("AVTransport", avt, true).find("x=1&amp;amp;y=2"),
            std::string::npos);
  // A plain property set gives each value its own property element, with no LastChange around
  // them.
  EXPECT_EQ(renderer_propertyset_xml({{"Name", "A&B"}, {"Volume", "3"}}),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><Name>A&amp;B</Name></e:property><e:property><Volume>3</Volume>"
            "</e:property></e:propertyset>");
}

// Subscribes through the handler directly, without the listener, while the NOTIFY requests still
// travel over loopback sockets.
class GenaDelivery : public ::testing::Test {
 protected:
  // The values must be in place before a test subscribes, because the initial event is built from
  // them.
  void SetUp() override {
    clear_table();
    fakevalues::set("AVTransport", {{"TransportState", "STOPPED"}});
    fakevalues::set("RenderingControl", {{"Mute", "0"}, {"Volume", "30"}});
  }
  // Deliveries still in flight get time to finish before the table is emptied, so that one test's
  // sender does not run on into the next test.
  void TearDown() override {
    renderer_gena_wait_idle(3000);
    clear_table();
  }
  // Returns the new SID. No user agent is passed, so the callback's path alone decides the form: a
  // path of exactly /event gets the compatible one, the default /cb the standard one.
  std::string subscribe(const std::string& service, const std::string& callback) {
    GenaReply r = renderer_gena_handle(cfg, "SUBSCRIBE", service,
                                       {{"callback", "<" + callback + ">"}}, "127.0.0.1");
    EXPECT_EQ(r.status, 200);
    return r.headers["SID"];
  }
  Config cfg;
};

TEST_F(GenaDelivery, InitialEventThenEveryPassWithIncreasingSeq) {
  NotifyReceiver rx;
  const std::string sid = subscribe("AVTransport", rx.url());
  // Waiting here keeps the initial event apart from the passes that follow, which fixes its SEQ at
  // 0 and theirs at 1 and 2.
  ASSERT_EQ(rx.wait_for(1).size(), 1u);
  renderer_gena_post_event(cfg, kGenaMaskUpnp);
  renderer_gena_post_event(cfg, kGenaMaskUpnp);
  renderer_gena_post_event(cfg, kGenaMaskOpenHome);  // selects nobody here
  // Idle comes before the count, so a NOTIFY wrongly sent by the OpenHome pass would be there as a
  // fourth.
  ASSERT_EQ(renderer_gena_wait_idle(3000), 0);
  auto got = rx.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind("NOTIFY /cb HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(testpeer::header(got[i], "SEQ"), std::to_string(i));
    EXPECT_EQ(testpeer::header(got[i], "SID"), sid);
    EXPECT_EQ(testpeer::header(got[i], "NT"), "upnp:event");
    EXPECT_EQ(testpeer::header(got[i], "NTS"), "upnp:propchange");
    EXPECT_EQ(testpeer::header(got[i], "Content-Type"), "text/xml; charset=\"utf-8\"");
    // Unchanged state: the same full body each time.
    EXPECT_EQ(testpeer::body(got[i]), testpeer::body(got[0]));
  }
  EXPECT_NE(last_change_inner(testpeer::body(got[0])).find("<TransportState val=\"STOPPED\"/>"),
            std::string::npos);
}

// The once-a-second pass while playing: Time subscribers alone, and only when it moved.
TEST_F(GenaDelivery, TheTimePassReachesTimeSubscribersOnlyWhenTheirValuesMoved) {
  // Time and Info share TrackCount, so Info's subscriber is a fair check that the time pass picks
  // by service and not by value.
  fakevalues::set("Time", {{"Duration", "10"}, {"Seconds", "3"}, {"TrackCount", "1"}});
  fakevalues::set("Info", {{"TrackCount", "1"}});
  NotifyReceiver time_rx, info_rx, avt_rx;
  subscribe("Time", time_rx.url());
  subscribe("Info", info_rx.url());
  subscribe("AVTransport", avt_rx.url());
  ASSERT_EQ(time_rx.wait_for(1).size(), 1u);
  ASSERT_EQ(info_rx.wait_for(1).size(), 1u);
  ASSERT_EQ(avt_rx.wait_for(1).size(), 1u);
  // The first pass compares with what was last told, so the initial events have to be finished
  // before it is posted.
  ASSERT_EQ(renderer_gena_wait_idle(3000), 0);
  renderer_gena_post_event(cfg, kGenaMaskTime);  // nothing moved since the initial event
  // Only Seconds changes, from 3 to 4, which is enough for the next pass to send the full set
  // again.
  fakevalues::set("Time", {{"Duration", "10"}, {"Seconds", "4"}, {"TrackCount", "1"}});
  renderer_gena_post_event(cfg, kGenaMaskTime);
  ASSERT_EQ(renderer_gena_wait_idle(3000), 0);
  // Three time bodies would mean that the unchanged pass was sent too; the second body must
  // already carry the 4.
  const auto got = time_rx.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(testpeer::body(got[1]).find("<Seconds>4</Seconds>"), std::string::npos) << got[1];
  // This wait is meant to run out: asking for two and still holding one after the short delay
  // shows that no further event came.
  EXPECT_EQ(info_rx.wait_for(2, 200).size(), 1u);
  EXPECT_EQ(avt_rx.wait_for(2, 200).size(), 1u);
}

TEST_F(GenaDelivery, CompatibleSubscriberGetsItsFirstEventBeforeTheAnswer) {
  NotifyReceiver rx;
  // The /event path without a user agent is what makes this subscriber a compatible one.
  subscribe("RenderingControl", rx.url("/event"));
  // The first NOTIFY was sent within the SUBSCRIBE call itself.
  auto got = rx.wait_for(1, 0);
  ASSERT_EQ(got.size(), 1u);
  // The compatible body uses the AVT namespace for volume and mute as well, and leaves the channel
  // out.
  EXPECT_EQ(last_change_inner(testpeer::body(got[0])),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
            "<Mute val=\"0\"/><Volume val=\"30\"/></InstanceID></Event>");
  // A wait of zero gives no time to catch up, so nothing may be left queued behind the answer.
  EXPECT_EQ(renderer_gena_wait_idle(0), 0);
}

TEST_F(GenaDelivery, ErrorAnswersCountAsDeliveredAndConnectionManagerGetsNothing) {
  // This receiver answers each NOTIFY with status 500. The attempt still counts, and the next
  // event is still sent to it.
  NotifyReceiver rx(500);
  NotifyReceiver cm;
  const std::string sid = subscribe("RenderingControl", rx.url());
  subscribe("ConnectionManager", cm.url());
  rx.wait_for(1);
  renderer_gena_post_event(cfg, kGenaMaskUpnp);
  ASSERT_EQ(renderer_gena_wait_idle(3000), 0);
  EXPECT_EQ(rx.wait_for(2).size(), 2u);
  // No fake values are set for ConnectionManager, so there is no body to send and the list stays
  // empty until the wait ends.
  EXPECT_TRUE(cm.wait_for(1, 300).empty());
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  // The counter holds the next number to use: SEQ 0 and 1 have gone out, so it stands at 2.
  EXPECT_EQ(gena_subscriptions()[sid].seq, 2u);
}

TEST_F(GenaDelivery, UnreachableSubscriberKeepsCountingUntilExpiredThenIsDropped) {
  int port;
  {
    // The peer is closed at the end of this block, which leaves a port number that nobody listens
    // on.
    testpeer::Peer gone([](int) {});
    port = gone.port();
  }
  // ConnectionManager has no initial event, so the counter is still 0 when the first send below is
  // made.
  const std::string sid =
      subscribe("ConnectionManager", "http://127.0.0.1:" + std::to_string(port) + "/cb");
  // Sending directly instead of queueing means the attempt is over when the call returns, and the
  // table can be checked at once.
  renderer_gena_send_notify(sid, "<x/>");
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    ASSERT_EQ(gena_subscriptions().count(sid), 1u);
    EXPECT_EQ(gena_subscriptions()[sid].seq, 1u);  // a failed attempt leaves a gap
    // One second in the past is enough: the failure alone kept the entry, and failure together
    // with expiry removes it.
    gena_subscriptions()[sid].expiry = std::time(nullptr) - 1;
  }
  renderer_gena_send_notify(sid, "<x/>");
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  EXPECT_EQ(gena_subscriptions().count(sid), 0u);
}

TEST_F(GenaDelivery, QueueKeepsOnlyTheNewestBodies) {
  const std::string sid = subscribe("ConnectionManager", "http://127.0.0.1:9/cb");
  {
    // A sender is busy with a dead callback: bodies pile up behind it.
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    // With the entry marked busy, new bodies are only appended and no sender takes them away.
    gena_subscriptions()[sid].busy = true;
  }
  for (int i = 0; i < 20; ++i) renderer_gena_enqueue(sid, "body" + std::to_string(i));
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  const auto& pending = gena_subscriptions()[sid].pending;
  // Twenty bodies went in and the oldest were dropped: body4 to body19 are the 16 that fit.
  ASSERT_EQ(pending.size(), kGenaQueueLimit);
  EXPECT_EQ(pending.front(), "body4");
  EXPECT_EQ(pending.back(), "body19");
  // No sender will ever clear the busy mark set by hand, so the entry goes before TearDown waits
  // for idle.
  gena_subscriptions().erase(sid);
}

TEST_F(GenaDelivery, KeptSubscriptionStillReceivesEventsAfterARestart) {
  testsupport::TempDir dir;
  cfg.iniPath = dir.file("Quenrick.ini");
  // There is nothing to load yet, but this call tells the later save, which takes no
  // configuration, where to write.
  renderer_gena_restore(cfg);
  NotifyReceiver rx;
  const std::string sid = subscribe("AVTransport", rx.url());
  rx.wait_for(1);
  // The initial event must be counted before the save, or the file would hold 0 and the restarted
  // side would repeat that SEQ.
  renderer_gena_wait_idle(3000);
  renderer_gena_save();
  clear_table();  // the process ends here; the next one starts with an empty table
  renderer_gena_restore(cfg);
  renderer_gena_post_event(cfg, kGenaMaskUpnp);
  auto got = rx.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(testpeer::header(got[1], "SID"), sid);
  // Numbering goes on from the saved counter and does not start again at 0.
  EXPECT_EQ(testpeer::header(got[1], "SEQ"), "1");
}

// A port the system chose, held bound but not listening until the listener has bound it
// too (both reuse the address, which the system allows while neither listens): a port
// merely probed and given back could be taken by another program, or by any connection's
// own end, before the listener binds it.
int reserve_port(int& fd) {
  // The descriptor goes back through the parameter and stays open, since it is what holds the
  // port; the caller closes it.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero initialisation leaves the port at 0, which asks the system to choose one; getsockname
  // then writes the choice into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// The listener over a real socket.
class GenaListener : public ::testing::Test {
 protected:
  // Runs once for the suite. The detached thread has no stop call here, so all of the suite's
  // tests talk to the same listener.
  static void SetUpTestSuite() {
    int reservation = -1;
    port_ = reserve_port(reservation);
    ASSERT_NE(port_, 0);
    Config cfg;
    cfg.eventPort = port_;
    // The thread keeps its own copy of the configuration, so the local one may go out of scope.
    std::thread(renderer_gena_listener, cfg).detach();
    // Up once it accepts a connection (within a deadline, not after a guessed pause).
    for (int i = 0; i < 500; ++i) {
      // Up to 500 tries with 10 ms between them give the listener about five seconds to come up.
      int fd = connect_listener();
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // By now the listener holds the port itself, so the reservation can go.
    close(reservation);
  }
  void SetUp() override {
    clear_table();
    fakevalues::set("RenderingControl", {{"Mute", "0"}, {"Volume", "30"}});
  }
  // Returns a connected descriptor that the caller must close, or -1. It is static because the
  // suite's set-up needs it before any test object exists.
  static int connect_listener() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Reads until the other end closes, so it depends on the listener closing after each answer. A
  // failed connection comes back as text, which then shows in the failed comparison.
  std::string exchange(const std::string& request) {
    int fd = connect_listener();
    if (fd < 0) return "connect failed";
    testpeer::write_text(fd, request);
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
  }
  static int port_;
};
int GenaListener::port_ = 0;

TEST_F(GenaListener, AnswersInTheDocumentedForm) {
  NotifyReceiver rx;
  const std::string reply =
      exchange("SUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nHOST: x\r\n"
               "CALLBACK: <" + rx.url() + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    ASSERT_EQ(gena_subscriptions().size(), 1u);
    // The SID is generated, so it is read from the table to build the exact answer expected below.
    sid = gena_subscriptions().begin()->first;
    EXPECT_EQ(gena_subscriptions().begin()->second.service, "RenderingControl");
  }
  // The whole answer is compared, so header order and the granted 300 seconds are part of the
  // check.
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nSID: " + sid +
                       "\r\nTIMEOUT: Second-300\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rx.wait_for(1).size(), 1u);
  EXPECT_EQ(exchange("subscribe /renderer/AVTransport HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Bare line feeds are used here in place of CRLF, and the request must be understood all the
  // same.
  EXPECT_EQ(exchange("UNSUBSCRIBE /renderer/RenderingControl HTTP/1.1\nSID: " + sid + "\n\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The first UNSUBSCRIBE removed the entry, so the same SID is now unknown.
  EXPECT_EQ(exchange("UNSUBSCRIBE /renderer/RenderingControl HTTP/1.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(GenaListener, SilentConnectionsAreClosedAndCannotExhaustThreads) {
  std::vector<int> silent;
  // Eight more than the cap, so both ways of being closed are exercised.
  for (int i = 0; i < kGenaMaxConnections + 8; ++i) {
    int fd = connect_listener();
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Each one is closed unanswered, by the cap at once or by the head time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenaHeadTimeoutMs + 2000);
  for (int fd : silent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // One deadline covers all the sockets, so the waits do not add up. The time left is held at 0
    // or more because a negative value would make poll wait for ever.
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::max<long>(left, 0))), 1);
    char c;
    // A result of 0 is an orderly close with no byte sent before it.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
  // And the listener still serves.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
}

}  // namespace
