// The GENA core both programs run on: granted time-outs, the table's limits, and senders
// that keep one subscriber's faults from the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/upnp/gena_core.h"
#include "tests/renderer/upnp/gena/loopback_peer.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> g_now{1'900'000'000};

// A program with one plain body per service and a clock the test moves.
GenaProgram test_program(std::size_t max_subscriptions = 8, int notify_timeout_ms = 5000) {
  GenaProgram p;
  p.limits.maxSubscriptions = max_subscriptions;
  p.limits.notifyTimeoutMs = notify_timeout_ms;
  p.bodies = [](const std::string& service, bool) { return GenaBodies{"<" + service + "/>", ""}; };
  p.now = [] { return g_now.load(); };
  return p;
}

// Cores outlive the tests: their senders are detached threads.
GenaCore& make_core(GenaProgram program) {
  static auto* cores = new std::vector<GenaCore*>;
  cores->push_back(new GenaCore(std::move(program)));
  return *cores->back();
}

std::string subscribe(GenaCore& core, const std::string& callback, const std::string& peer = "127.0.0.1",
                      const std::string& service = "S", int* status = nullptr) {
  GenaReply r = core.subscribe(service, {{"callback", "<" + callback + ">"}}, peer);
  if (status) *status = r.status;
  return r.status == 200 ? r.headers["SID"] : std::string();
}

// A port nothing listens on: every connection to it is refused.
std::string refused_url() {
  int port;
  {
    testpeer::Peer gone([](int) {});
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/cb";
}

TEST(GenaCoreTimeout, TheAskedTimeIsGrantedWithinBounds) {
  GenaCore& core = make_core(test_program());
  struct Case {
    const char* header;  // absent when null
    int64_t granted;
  };
  const Case cases[] = {
      {"Second-300", 300},   {"second-600", 600},      {"Second-10", 60},  {"Second-0", 60},
      {"Second-86400", 1800}, {"Second-99999999999999999999", 1800},     {"Second-infinite", 1800},
      {"infinite", 1800},    {"Second-12x", 1800},     {"", 1800},         {nullptr, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(absent)");
    GenaHeaders h = {{"callback", "<http://127.0.0.1:4000/cb>"}};
    if (c.header) h["timeout"] = c.header;
    const int64_t before = g_now.load();
    GenaReply made = core.subscribe("S", h, "127.0.0.1");
    ASSERT_EQ(made.status, 200);
    EXPECT_EQ(made.headers["TIMEOUT"], "Second-" + std::to_string(c.granted));
    const std::string sid = made.headers["SID"];
    {
      std::lock_guard<std::mutex> lock(core.mutex());
      EXPECT_EQ(core.table()[sid].expiry, before + c.granted);
    }
    // A renewal is granted by the same rule.
    h = {{"sid", sid}};
    if (c.header) h["timeout"] = c.header;
    EXPECT_EQ(core.subscribe("S", h, "127.0.0.1").headers["TIMEOUT"], "Second-" + std::to_string(c.granted));
    std::lock_guard<std::mutex> lock(core.mutex());
    core.table().clear();
  }
}

TEST(GenaCoreTable, AFullTableTakesDeadAndStaleSubscriptionsFirst) {
  GenaCore& core = make_core(test_program(3));
  const std::string a = subscribe(core, "http://127.0.0.1:4000/a");
  g_now += 10;
  const std::string b = subscribe(core, "http://127.0.0.1:4000/b");
  g_now += 10;
  const std::string c = subscribe(core, "http://127.0.0.1:4000/c");
  auto has = [&](const std::string& sid) {
    std::lock_guard<std::mutex> lock(core.mutex());
    return core.table().count(sid) == 1;
  };

  // Another subscriber has nothing of its own to give up: refused while none is dead.
  int status = 0;
  EXPECT_EQ(subscribe(core, "http://127.0.0.2:4000/x", "127.0.0.2", "S", &status), "");
  EXPECT_EQ(status, 503);

  // One whose NOTIFYs fail gives way, however recently it was renewed.
  {
    std::lock_guard<std::mutex> lock(core.mutex());
    core.table()[c].failures = 1;
  }
  EXPECT_NE(subscribe(core, "http://127.0.0.2:4000/x", "127.0.0.2"), "");
  EXPECT_FALSE(has(c));

  // An expired one gives way next.
  g_now += 5;
  {
    std::lock_guard<std::mutex> lock(core.mutex());
    core.table()[b].expiry = g_now.load() - 1;
  }
  EXPECT_NE(subscribe(core, "http://127.0.0.2:4000/y", "127.0.0.2"), "");
  EXPECT_FALSE(has(b));

  // Then a subscriber that comes back gives up its own least recently renewed one: a
  // control point restarted on a new port never renews what it left behind.
  g_now += 10;
  core.subscribe("S", {{"sid", a}}, "127.0.0.1");  // a is renewed, so stays
  const std::string y_sid = [&] {
    std::lock_guard<std::mutex> lock(core.mutex());
    for (const auto& [sid, s] : core.table())
      if (s.callbackUrl == "http://127.0.0.2:4000/x") return sid;
    return std::string();
  }();
  EXPECT_NE(subscribe(core, "http://127.0.0.2:4000/z", "127.0.0.2"), "");
  EXPECT_TRUE(has(a));
  EXPECT_FALSE(has(y_sid));
  std::lock_guard<std::mutex> lock(core.mutex());
  EXPECT_EQ(core.table().size(), 3u);
}

TEST(GenaCoreSender, ThreeFailedNotifysInARowEndASubscription) {
  GenaCore& core = make_core(test_program());
  const std::string dead = subscribe(core, refused_url());
  testpeer::NotifyReceiver live;
  const std::string alive = subscribe(core, live.url());
  for (int i = 0; i < 2; ++i) core.sendNotify(dead, "<x/>");
  {
    std::lock_guard<std::mutex> lock(core.mutex());
    ASSERT_EQ(core.table().count(dead), 1u);
    EXPECT_EQ(core.table()[dead].failures, 2);
    EXPECT_EQ(core.table()[dead].seq, 2u);
  }
  core.sendNotify(dead, "<x/>");
  core.sendNotify(alive, "<x/>");
  std::lock_guard<std::mutex> lock(core.mutex());
  EXPECT_EQ(core.table().count(dead), 0u);
  ASSERT_EQ(core.table().count(alive), 1u);
  EXPECT_EQ(core.table()[alive].failures, 0);
}

TEST(GenaCoreSender, ADeliveredNotifyClearsTheFailures) {
  GenaCore& core = make_core(test_program());
  testpeer::NotifyReceiver live;
  const std::string sid = subscribe(core, live.url());
  {
    std::lock_guard<std::mutex> lock(core.mutex());
    core.table()[sid].failures = 2;
  }
  core.sendNotify(sid, "<x/>");
  std::lock_guard<std::mutex> lock(core.mutex());
  EXPECT_EQ(core.table()[sid].failures, 0);
}

// A subscriber that takes the connection and never answers holds only its own sender.
TEST(GenaCoreSender, ASilentSubscriberDelaysNoOtherAndEachKeepsItsOrder) {
  constexpr int kSilentForMs = 60000;
  GenaCore& core = make_core(test_program(8, kSilentForMs));
  static std::atomic<bool> release{false};
  testpeer::Peer silent([](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  const std::string mute = subscribe(core, "http://127.0.0.1:" + std::to_string(silent.port()) + "/cb");
  testpeer::NotifyReceiver live;
  subscribe(core, live.url(), "127.0.0.1", "T");
  for (int i = 0; i < 5; ++i) core.post([](const std::string&) { return true; });

  // Every event reaches the live subscriber, in order, while the silent one still holds
  // its first NOTIFY: sent one after the other, the live one would wait a minute.
  const auto got = live.wait_for(5, kSilentForMs / 2);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(testpeer::header(got[i], "SEQ"), std::to_string(i));
  {
    std::lock_guard<std::mutex> lock(core.mutex());
    EXPECT_TRUE(core.table()[mute].busy);
    EXPECT_EQ(core.table()[mute].seq, 0u);
  }
  // Released, it fails its NOTIFYs at once and is dropped after the third.
  release = true;
  EXPECT_EQ(core.waitIdle(20000), 0);
  std::lock_guard<std::mutex> lock(core.mutex());
  EXPECT_EQ(core.table().count(mute), 0u);
}

}  // namespace
