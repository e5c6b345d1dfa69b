// The start-up network wait: scripted network states on a test clock, the choice of the
// LAN address, and the real thing in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/services/command.h"
#include "renderer/host/network_wait.h"
#include "shared/log/process_log.h"
#include "shared/service/network_wait.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/env_skip.h"

namespace {

using Lines = std::vector<std::string>;

// Standard output and the log lines ("LEVEL text" of the network category) of a call.
struct Captured {
  std::string out;
  Lines log;
};

// Runs f with descriptor 2 pointing at a temporary file, while capture_stdout does the same for
// descriptor 1. Working on descriptors also catches output that bypasses stdio. The flushes on
// both sides matter: text still buffered from before would land in the capture, and text buffered
// by f would miss it.
Captured capture(const std::function<void()>& f) {
  testsupport::TempDir d;
  std::string err_path = d.file("err");
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  Captured c;
  c.out = hosttest::capture_stdout(f);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  for (const auto& line : hosttest::lines_of(testsupport::read_text(err_path))) {
    size_t cat = line.find("] [network] ");
    size_t lvl = line.find("] [");
    if (cat == std::string::npos || lvl == std::string::npos) continue;
    // For "[2025-03-07 09:05:03.007] [INFO] [network] network ready", lvl is 24, so the level
    // starts at 27 and runs to the bracket at 31. The category mark is 12 characters long, so the
    // text starts at cat + 12, and the result is "INFO network ready".
    std::string level = line.substr(lvl + 3, line.find(']', lvl + 3) - lvl - 3);
    c.log.push_back(level + " " + line.substr(cat + 12));
  }
  return c;
}

// The network as a timeline of states; waits move a test clock to the next change or
// to the end of the wait, whichever comes first.
struct State {
  uint64_t at_ms;
  std::string address;
  bool internet;
};

// The hooks capture this object by pointer, so it must outlive the wait that uses them. The
// timeline must not be empty and must be in ascending order of at_ms, because both lookups scan it
// from front to back.
struct FakeNetwork {
  std::vector<State> timeline;
  bool notifications = true;
  uint64_t now = 0;
  bool subscribed = false;
  std::vector<int> waits;

  // The last state whose time has come wins. With changes at 0 and 40000, a clock of 39999 still
  // answers the first state and 40000 answers the second.
  const State& current() const {
    const State* s = &timeline.front();
    for (const auto& t : timeline)
      if (t.at_ms <= now) s = &t;
    return *s;
  }
  std::optional<uint64_t> next_change() const {
    // Strictly later than now: a change at the present moment has already happened, and returning
    // it would leave the clock standing still.
    for (const auto& t : timeline)
      if (t.at_ms > now) return t.at_ms;
    return std::nullopt;
  }
  servicehost::NetworkWaitHooks hooks() {
    servicehost::NetworkWaitHooks h;
    h.pick_address = [this](const std::string& bindIp) {
      const std::string& a = current().address;
      // An empty bindIp takes whatever address is current. Otherwise only an exact match counts,
      // and the empty string means that there is no address yet.
      return bindIp.empty() || a == bindIp ? a : std::string();
    };
    h.internet = [this] { return current().internet; };
    h.now_ms = [this] { return now; };
    h.subscribe = [this](std::function<void()>) -> std::unique_ptr<platform::NetworkChangeSubscription> {
      subscribed = true;
      // A null subscription tells the wait that no notifications will come, so it has to poll.
      if (!notifications) return nullptr;
      return std::make_unique<platform::NetworkChangeSubscription>();
    };
    h.wait = [this](servicehost::WakeEvent&, int ms) {
      waits.push_back(ms);
      // The clock is simulated, so a wait that never finishes would spin here without real time
      // passing. The count turns that into a failure.
      if (waits.size() > 1000) throw std::runtime_error("the wait never ends");
      // Without notifications a change wakes nobody: only the time-out ends a wait.
      auto next = notifications ? next_change() : std::nullopt;
      // A negative time means no limit. Such a wait can only be ended by a change, so it jumps
      // straight to the next one.
      if (ms < 0) {
        if (!next) throw std::runtime_error("waits forever on a network that never changes");
        now = *next;
      } else {
        // With now at 0, a wait of 120000 and a change at 100000, the clock moves to 100000.
        // Without a change it moves by the whole 120000.
        now = next ? std::min(now + ms, *next) : now + ms;
      }
    };
    return h;
  }
};

const char kConsole[] = "Waiting for the network (LAN address and internet access)...\n";
const std::string kGiveUp =
    " - starting anyway (servers on the LAN still play; streaming services need internet)";

struct Scenario {
  const char* what;
  std::string bindIp;
  bool server;  // waits until the deadline, INFO behind its level gate
  std::vector<State> timeline;
  Lines log;
  uint64_t ends_at;
  bool console;
};

// The 120 s limit runs only while there is an address without internet. That is why 600 s without
// an address gives no warning, and why an address that returns at 130000 gives up at 130000 +
// 120000 = 250000.
TEST(NetworkWait, ScriptedNetworksEndTheWaitWhenAndHowTheyShould) {
  const std::string A = "192.168.1.20";
  Scenario cases[] = {
      {"ready at once", "", false, {{0, A, true}},
       {"INFO network ready: " + A + ", internet access"}, 0, false},
      {"LAN without internet", "", false, {{0, A, false}},
       {"INFO waiting for internet access (LAN address " + A + ")",
        "WARN no internet access after 120 s on " + A + kGiveUp},
       120000, true},
      {"bindIp not up yet", "192.168.1.99", false, {{0, A, true}, {40000, "192.168.1.99", true}},
       {"INFO waiting for the network: address 192.168.1.99 not up yet",
        "INFO network ready: 192.168.1.99, internet access"},
       40000, true},
      {"no address for a long time, then internet", "", false,
       {{0, "", false}, {600000, A, false}, {610000, A, true}},
       {"INFO waiting for the network: no LAN address yet",
        "INFO waiting for internet access (LAN address " + A + ")",
        "INFO network ready: " + A + ", internet access"},
       610000, true},
      {"address lost after 100 s counts 120 s again from its return", "", false,
       {{0, A, false}, {100000, "", false}, {130000, A, false}},
       {"INFO waiting for internet access (LAN address " + A + ")",
        "INFO waiting for the network: no LAN address yet",
        "INFO waiting for internet access (LAN address " + A + ")",
        "WARN no internet access after 120 s on " + A + kGiveUp},
       250000, true},
      {"server: LAN without internet", "", true, {{0, A, false}},
       {"INFO waiting for internet access (LAN address " + A + ")",
        "WARN no internet access after 120 s on " + A + kGiveUp},
       120000, true},
  };
  log_init(true);
  for (const auto& c : cases) {
    FakeNetwork net;
    net.timeline = c.timeline;
    servicehost::NetworkWaitOptions o;
    o.bindIp = c.bindIp;
    o.limit_seconds = 120;
    o.wait_until_deadline = c.server;
    Captured got = capture([&] { servicehost::run_network_wait(o, net.hooks()); });
    EXPECT_EQ(got.log, c.log) << c.what;
    EXPECT_EQ(net.now, c.ends_at) << c.what;
    EXPECT_EQ(got.out, c.console ? kConsole : "") << c.what;
    // A network that is ready on the first look must neither print the console line nor subscribe,
    // so one flag answers for both.
    EXPECT_EQ(net.subscribed, c.console) << c.what << ": notifications only on the slow path";
    // An ordinary wait looks again at least every 15 s even with notifications, while the server
    // may sleep for the whole limit.
    for (int ms : net.waits) EXPECT_LE(ms, c.server ? 120000 : 15000) << c.what;
  }
}

// With notifications, the server sleeps without limit until the address arrives at 50000, then for
// 120000, ending at 170000. Without them, four polls of 15 s reach 60000, where the address is
// first seen, and eight more use up the 120 s, ending at 180000. The limit is left at its default
// here.
TEST(NetworkWait, TheServerSleepsUntilTheDeadlineUnlessItHasNoNotifications) {
  log_init(true);
  for (bool notifications : {true, false}) {
    FakeNetwork net;
    net.notifications = notifications;
    net.timeline = {{0, "", false}, {50000, "10.1.1.2", false}};
    servicehost::NetworkWaitOptions o;
    o.wait_until_deadline = true;
    capture([&] { servicehost::run_network_wait(o, net.hooks()); });
    // Without notifications the address is only seen at the 15 s poll after it came.
    std::vector<int> expected = notifications ? std::vector<int>{-1, 120000}
                                              : std::vector<int>(12, 15000);
    EXPECT_EQ(net.waits, expected) << "notifications " << notifications;
    EXPECT_EQ(net.now, notifications ? 170000u : 180000u);
  }
}

// The two switches act differently. Logging off silences the console line too, while a shut INFO
// gate drops only the INFO lines and leaves the warning and the console line. Neither may change
// when the wait ends.
TEST(NetworkWait, LoggingOffOrTheInfoGateShutKeepsItQuietButWaitsTheSame) {
  struct Case {
    bool logging;
    bool info;
    Lines log;
    std::string out;
  } cases[] = {
      {false, true, {}, ""},
      {true, false, {"WARN no internet access after 120 s on 10.1.1.2" + kGiveUp}, kConsole},
  };
  for (const auto& c : cases) {
    log_init(c.logging);
    FakeNetwork net;
    net.timeline = {{0, "10.1.1.2", false}};
    servicehost::NetworkWaitOptions o;
    o.info_on = [&] { return c.info; };
    Captured got = capture([&] { servicehost::run_network_wait(o, net.hooks()); });
    EXPECT_EQ(got.log, c.log);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(net.now, 120000u);
  }
  // The log switch outlives this test, so it is turned on again for whatever runs next.
  log_init(true);
}

// A fully usable address, so that each case below can spoil exactly one property and a wrong
// answer points at that property.
platform::Ipv4Address lan(const std::string& address) {
  platform::Ipv4Address a;
  a.interface_name = "eth0";
  a.interface_up = a.has_gateway = a.preferred = true;
  a.address = address;
  a.prefix_length = 24;
  return a;
}

TEST(NetworkWait, OnlyAddressesThatReachTheLanCount) {
  auto with = [](const std::string& address, auto change) {
    auto a = lan(address);
    change(a);
    return a;
  };
  struct Case {
    const char* what;
    platform::Ipv4Address a;
    bool usable;
  } cases[] = {
      {"LAN address", lan("192.168.1.20"), true},
      {"no DHCP answer", lan("169.254.10.3"), false},
      {"loopback range", lan("127.0.0.2"), false},
      {"zero network", lan("0.1.2.3"), false},
      {"no gateway", with("10.0.0.2", [](auto& a) { a.has_gateway = false; }), false},
      {"interface down", with("10.0.0.2", [](auto& a) { a.interface_up = false; }), false},
      {"loopback device", with("10.0.0.2", [](auto& a) { a.loopback = true; }), false},
      {"tunnel", with("10.0.0.2", [](auto& a) { a.tunnel = true; }), false},
      {"tentative", with("10.0.0.2", [](auto& a) { a.preferred = false; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(servicehost::usable_lan_address(c.a), c.usable) << c.what;

  // The first usable address in list order is picked, so the 169.254 one is passed over although
  // it comes first. Asking for that address by name does not help: it must pass the same check,
  // and the answer is empty.
  std::vector<platform::Ipv4Address> all = {lan("169.254.1.1"), lan("10.0.0.2"), lan("10.0.0.3")};
  EXPECT_EQ(servicehost::pick_usable_address(all, ""), "10.0.0.2");
  EXPECT_EQ(servicehost::pick_usable_address(all, "10.0.0.3"), "10.0.0.3");
  EXPECT_EQ(servicehost::pick_usable_address(all, "10.0.0.9"), "");
  EXPECT_EQ(servicehost::pick_usable_address(all, "169.254.1.1"), "");
}

TEST(WakeEvent, ASetBeforeTheWaitIsKeptAndReleasesOneWait) {
  servicehost::WakeEvent e;
  e.set();
  // This wait uses up the stored set, so the next one must time out. An event that stayed set
  // would make the waiting loop spin.
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(10));
  std::thread t([&] {
    // The pause makes it likely that the main thread is already blocked when the set comes, so
    // both orders are covered.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.set();
  });
  EXPECT_TRUE(e.wait(-1));
  t.join();
}

// The real wait in a private network namespace: a link that comes up with an address,
// then a gateway, then a default route.
class NetnsWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ip = platform::find_program("ip");
    if (ip.empty()) ORVANE_SKIP_WITHOUT("needs the ip tool");
    log_init(true);
  }
  // Splits the arguments at white space, so no single argument may contain a blank. A failed
  // assertion leaves only this function, and the calling test goes on with its next step.
  void run_ip(const std::string& args) {
    std::vector<std::string> argv = {ip};
    std::stringstream ss(args);
    for (std::string w; ss >> w;) argv.push_back(w);
    ASSERT_EQ(platform::run_command(argv, 5000), 0) << args;
  }
  std::string ip;
};

using Clock = std::chrono::steady_clock;

TEST_F(NetnsWait, ReturnsOnceTheAddressIsUsableAndTheDefaultRouteIsThere) {
  std::atomic<int64_t> route_added_ms{-1};
  Captured got;
  int64_t returned_ms = -1;
  bool made = hosttest::run_in_new_netns([&] {
    run_ip("link add nw0 type veth peer name nw1");
    auto start = Clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    // A new thread inherits the network namespace of the thread that starts it, so these commands
    // change the same private network that the wait is watching.
    std::thread script([&] {
      auto step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
      step();
      run_ip("addr add 10.88.0.2/24 dev nw0");
      run_ip("link set nw0 up");
      run_ip("link set nw1 up");
      step();
      // This route has a gateway but is not the default one. It makes the address usable while
      // internet access is still missing, which separates the second expected log line from the
      // third.
      run_ip("route add 10.99.0.0/16 via 10.88.0.1");
      step();
      // Taken before the command runs, so the wait cannot properly return earlier than this time,
      // however long the ip tool needs.
      route_added_ms = since();
      run_ip("route add default via 10.88.0.1");
    });
    got = capture([&] { wait_for_network("", 120); });
    returned_ms = since();
    // The script thread uses locals of this lambda by reference, so it must end before they do.
    script.join();
  });
  if (!made) ORVANE_SKIP_WITHOUT("cannot make a network namespace here");
  EXPECT_EQ(got.log, (Lines{"INFO waiting for the network: no LAN address yet",
                            "INFO waiting for internet access (LAN address 10.88.0.2)",
                            "INFO network ready: 10.88.0.2, internet access"}));
  EXPECT_GE(returned_ms, route_added_ms.load());
  EXPECT_LT(returned_ms, 5000) << "woken by the route change, not by the 15 s poll";
}

TEST_F(NetnsWait, WithoutADefaultRouteTheInternetWaitEndsAtItsLimit) {
  Captured got;
  int64_t took = -1;
  bool made = hosttest::run_in_new_netns([&] {
    run_ip("link add nw0 type veth peer name nw1");
    run_ip("addr add 10.88.0.2/24 dev nw0");
    run_ip("link set nw0 up");
    run_ip("link set nw1 up");
    run_ip("route add 10.99.0.0/16 via 10.88.0.1");
    servicehost::NetworkWaitOptions o;
    o.limit_seconds = 1;
    o.wait_until_deadline = true;
    auto start = Clock::now();
    got = capture([&] { servicehost::run_network_wait(o, servicehost::real_network_hooks()); });
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  });
  if (!made) ORVANE_SKIP_WITHOUT("cannot make a network namespace here");
  EXPECT_EQ(got.log, (Lines{"INFO waiting for internet access (LAN address 10.88.0.2)",
                            "WARN no internet access after 1 s on 10.88.0.2" + kGiveUp}));
  EXPECT_GE(took, 1000);
  // Far below the 15 s poll, so the wait must have been timed to its own 1 s limit.
  EXPECT_LT(took, 3000);
}

}  // namespace
