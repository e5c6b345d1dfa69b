/*
 * Checks the rules for subscribing, renewing and unsubscribing, then the file that carries
 * subscriptions across a restart. Requests go straight to the handler as a method, a service, a
 * header map with lower-case names and the sender's address; the tests then compare the answer
 * with the shared subscription table. That table outlives each test, so it is emptied before use
 * and read under its mutex. For the file, restore must run before save, because it is restore that
 * sets the path save writes to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "renderer/upnp/gena_subscriptions.h"
#include "tests/renderer/upnp/gena/fake_values.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"

namespace {

// The helpers lock the table themselves, so a test must not hold the mutex when it calls one of
// them or the handler.
class GenaSubscribe : public ::testing::Test {
 protected:
  // Also called by hand inside a table test, to give each row an empty table.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    gena_subscriptions().clear();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    return gena_subscriptions().size();
  }
  bool has(const std::string& sid) {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    return gena_subscriptions().count(sid) == 1;
  }
  // Writes an entry past the handler, so none of its checks, replacements or removals run. Tests
  // use it to build a mix of hosts that subscribing would not leave standing.
  void add(const std::string& sid, const std::string& callback, const std::string& service) {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    GenaSubscription& s = gena_subscriptions()[sid];
    s.callbackUrl = callback;
    s.service = service;
    s.expiry = std::time(nullptr) + 1800;
  }
  // ConnectionManager has no evented values, so no NOTIFY leaves these tests.
  GenaReply subscribe(const std::string& callback, const std::string& peer = "127.0.0.1") {
    // The callback is passed as the raw header value, so the angle brackets are up to the test.
    // The peer is the address the request is said to come from.
    return renderer_gena_handle(cfg, "SUBSCRIBE", "ConnectionManager", {{"callback", callback}}, peer);
  }
  Config cfg;
};

TEST_F(GenaSubscribe, NewSubscriptionHeaderTable) {
  struct Case {
    std::string method;
    std::string callback;  // the CALLBACK header; absent when empty
    int status;
  };
  // The refused callbacks each break one rule: missing or unclosed brackets, an empty URL, a
  // scheme other than lower-case http, no host, a port of 0 or one too large, too long a URL, a
  // control character, or a host that is not the subscriber's.
  const std::vector<Case> cases = {
      {"SUBSCRIBE", "<http://127.0.0.1:49152/cb>", 200},
      {"SUBSCRIBE", "<http://127.0.0.1:49153/a><http://127.0.0.1:9/b>", 200},  // first URL only
      {"subscribe", "<http://127.0.0.1:49152/cb>", 405},
      {"NOTIFY", "<http://127.0.0.1:49152/cb>", 405},
      {"SUBSCRIBE", "", 412},
      {"SUBSCRIBE", "http://127.0.0.1:49152/cb", 412},
      {"SUBSCRIBE", "<>", 412},
      {"SUBSCRIBE", "<http://127.0.0.1:49152/cb", 412},
      {"SUBSCRIBE", "<https://127.0.0.1:49152/cb>", 412},
      {"SUBSCRIBE", "<HTTP://127.0.0.1:49152/cb>", 412},
      {"SUBSCRIBE", "<http://:49152/cb>", 412},
      {"SUBSCRIBE", "<http://127.0.0.1:0/cb>", 412},
      {"SUBSCRIBE", "<http://127.0.0.1:99999999999/cb>", 412},
      {"SUBSCRIBE", "<http://127.0.0.1:49152/" + std::string(600, 'a') + ">", 412},
      {"SUBSCRIBE", "<http://127.0.0.1:49152/a\tb>", 412},
      // Events go back only to the controller that subscribed, never to a third host;
      // a controller on this machine may listen on any loopback address.
      {"SUBSCRIBE", "<http://127.0.0.2:49152/cb>", 200},
      {"SUBSCRIBE", "<http://10.1.2.3:49152/cb>", 412},
      {"SUBSCRIBE", "<http://localhost:49152/cb>", 412},
  };
  for (const auto& c : cases) {
    // Without this, entries accepted in earlier rows would upset the count of 0 or 1 below.
    SetUp();
    GenaHeaders headers;
    // An empty string in the table stands for a header that is not sent at all, which is a
    // different case from a header with an empty value.
    if (!c.callback.empty()) headers["callback"] = c.callback;
    headers["nt"] = "upnp:event";
    GenaReply r = renderer_gena_handle(cfg, c.method, "ConnectionManager", headers, "127.0.0.1");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.callback;
    // A refused request must leave no entry behind, not just answer with an error.
    EXPECT_EQ(count(), c.status == 200 ? 1u : 0u) << c.callback;
    if (c.status != 200) {
      // A refusal carries no SID, so a control point cannot take it for a subscription.
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

// A control point with two addresses in our subnet (wired and Wi-Fi) may name either.
TEST_F(GenaSubscribe, ACallbackAtTheSubscribersSecondAddressIsAccepted) {
  std::string why;
  // The namespace gives this machine an address on the 10.78.0 network, which is what makes the
  // subscriber's other address count as local.
  if (!testsupport::enter_private_lan_netns("10.78.0.1", why)) ORVANE_SKIP_WITHOUT(why);
  const GenaHeaders second = {{"callback", "<http://10.78.0.21:49152/cb>"}, {"nt", "upnp:event"}};
  EXPECT_EQ(renderer_gena_handle(cfg, "SUBSCRIBE", "ConnectionManager", second, "10.78.0.20").status, 200);
  const GenaHeaders elsewhere = {{"callback", "<http://10.79.0.21:49152/cb>"}, {"nt", "upnp:event"}};
  EXPECT_EQ(renderer_gena_handle(cfg, "SUBSCRIBE", "ConnectionManager", elsewhere, "10.78.0.20").status, 412);
  EXPECT_EQ(count(), 1u);
}

TEST_F(GenaSubscribe, AcceptedAnswerCarriesSidAndTheGrantedTimeout) {
  // No NT header is sent here, and the subscription is accepted without it.
  GenaReply r = renderer_gena_handle(
      cfg, "SUBSCRIBE", "ConnectionManager",
      {{"callback", "<http://127.0.0.1:5000/cb>"}, {"timeout", "Second-300"}}, "127.0.0.1");
  ASSERT_EQ(r.status, 200);
  // Only the shape is checked: lower-case hex digits in groups of 8, 4, 4, 4 and 12 after the
  // prefix.
  EXPECT_TRUE(std::regex_match(
      r.headers["SID"],
      std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << r.headers["SID"];
  EXPECT_EQ(r.headers["TIMEOUT"], "Second-300");
  // Exactly SID and TIMEOUT, so an extra header in the answer would fail here.
  EXPECT_EQ(r.headers.size(), 2u);
}

TEST_F(GenaSubscribe, RenewAndUnsubscribeBySid) {
  const std::string sid = subscribe("<http://127.0.0.1:5000/cb>").headers["SID"];
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    // Five seconds after the epoch is long past. The entry is still in the table, so the first row
    // can renew it, and the new expiry is plainly the renewal's work.
    gena_subscriptions()[sid].expiry = 5;
  }
  struct Case {
    std::string method;
    GenaHeaders headers;
    int status;
  };
  // The rows share one table and their order matters: the SID is renewed, survives the requests
  // that are refused, is removed, and is then unknown to both methods.
  const std::vector<Case> cases = {
      // A renewal ignores CALLBACK and is granted the TIMEOUT it asks for.
      {"SUBSCRIBE",
       {{"sid", sid}, {"callback", "<http://127.0.0.1:6000/x>"}, {"timeout", "Second-600"}},
       200},
      {"SUBSCRIBE", {{"sid", "uuid:unknown"}}, 412},
      {"UNSUBSCRIBE", {}, 412},
      {"UNSUBSCRIBE", {{"sid", ""}}, 412},
      {"UNSUBSCRIBE", {{"sid", "uuid:unknown"}}, 412},
      {"UNSUBSCRIBE", {{"sid", sid}}, 200},
      {"SUBSCRIBE", {{"sid", sid}}, 412},
      {"UNSUBSCRIBE", {{"sid", sid}}, 412},
  };
  for (const auto& c : cases) {
    GenaReply r = renderer_gena_handle(cfg, c.method, "ConnectionManager", c.headers, "127.0.0.1");
    EXPECT_EQ(r.status, c.status) << c.method;
    if (c.method == "SUBSCRIBE" && c.status == 200) {
      // A renewal keeps the SID the control point already has.
      EXPECT_EQ(r.headers["SID"], sid);
      EXPECT_EQ(r.headers["TIMEOUT"], "Second-600");
      std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
      // The renewal named port 6000, but events must keep going to the address that was checked
      // when the subscription was made.
      EXPECT_EQ(gena_subscriptions()[sid].callbackUrl, "http://127.0.0.1:5000/cb");
      // 600 seconds were granted; the ten seconds of slack allow for a slow run.
      EXPECT_GT(gena_subscriptions()[sid].expiry, std::time(nullptr) + 590);
    }
    if (c.method == "UNSUBSCRIBE" && c.status == 200) {
      EXPECT_TRUE(r.headers.empty());
    }
  }
  EXPECT_EQ(count(), 0u);
}

TEST_F(GenaSubscribe, OneControllerAtATimeAndSameCallbackReplaces) {
  // Two hosts are put side by side directly, since subscribing from the second would already have
  // removed the first.
  add("uuid:a", "http://127.0.0.5:1000/cb", "AVTransport");
  add("uuid:b", "http://127.0.0.5:1001/cb", "RenderingControl");
  add("uuid:c", "http://127.0.0.7:2000/other", "AVTransport");

  // Another host takes over: both of 127.0.0.5 go, 127.0.0.7's own stays.
  ASSERT_EQ(subscribe("<http://127.0.0.7:2000/cb>", "127.0.0.7").status, 200);
  EXPECT_FALSE(has("uuid:a"));
  EXPECT_FALSE(has("uuid:b"));
  EXPECT_TRUE(has("uuid:c"));
  // What remains is uuid:c and the subscription just made.
  EXPECT_EQ(count(), 2u);

  // A second control point on the same host, another port: nothing is dropped.
  ASSERT_EQ(subscribe("<http://127.0.0.7:3000/cb>", "127.0.0.7").status, 200);
  EXPECT_EQ(count(), 3u);

  // Same service, same callback: the new SID replaces the old one.
  const std::string old_sid = subscribe("<http://127.0.0.7:4000/cb>", "127.0.0.7").headers["SID"];
  // The callback and the service both match the entry made one line earlier, so that entry gives
  // way instead of being joined by a second one that would double each event.
  const std::string new_sid = subscribe("<http://127.0.0.7:4000/cb>", "127.0.0.7").headers["SID"];
  EXPECT_NE(old_sid, new_sid);
  EXPECT_FALSE(has(old_sid));
  EXPECT_TRUE(has(new_sid));
  // The replaced SID is gone for good: renewing it is refused and does not bring it back.
  EXPECT_EQ(renderer_gena_handle(cfg, "SUBSCRIBE", "ConnectionManager", {{"sid", old_sid}},
                                 "127.0.0.7").status,
            412);
}

TEST_F(GenaSubscribe, TableIsBounded) {
  // The number in the path makes each callback different, so no request replaces an earlier one
  // and the table really fills up.
  for (std::size_t i = 0; i < kMaxGenaSubscriptions; ++i)
    ASSERT_EQ(subscribe("<http://127.0.0.1:5000/cb" + std::to_string(i) + ">").status, 200) << i;
  // A second control point on this machine has none of its own to give up.
  EXPECT_EQ(subscribe("<http://127.0.0.1:5000/one-too-many>", "127.0.0.2").status, 503);
  // The refused request cost nobody a subscription.
  EXPECT_EQ(count(), kMaxGenaSubscriptions);
  // Replacing an existing one still works at the limit.
  EXPECT_EQ(subscribe("<http://127.0.0.1:5000/cb0>").status, 200);
  // And the first one's own least recently renewed subscription makes room for its next.
  EXPECT_EQ(subscribe("<http://127.0.0.1:5000/after-a-restart>").status, 200);
  // Still exactly at the limit: one entry was replaced and one gave up its place, so neither
  // request made the table grow.
  EXPECT_EQ(count(), kMaxGenaSubscriptions);
}

// Either sign is enough: a known name anywhere in the user agent, in any case, or a plain http
// callback whose path is exactly /event. A longer path, another case or https does not count.
TEST(GenaCompat, DecisionTable) {
  struct Case {
    std::string user_agent;
    std::string callback;
    bool compat;
  };
  const std::vector<Case> cases = {
      {"", "http://10.0.0.5:8080/event", true},
      {"", "http://10.0.0.5/event", true},
      {"", "http://10.0.0.5:8080/event/1", false},
      {"", "http://10.0.0.5:8080/Event", false},
      {"", "http://10.0.0.5:8080/events", false},
      {"JPLAY iOS", "http://10.0.0.5:8080/cb", true},
      {"something jPlAy/7", "http://10.0.0.5:8080/cb", true},
      {"Linux UPnP/1.0 GUPnP/1.6", "http://10.0.0.5:8080/cb", false},
      {"", "https://10.0.0.5:8080/event", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderer_gena_needs_compat(c.user_agent, c.callback), c.compat)
        << c.user_agent << " " << c.callback;
}

TEST(GenaFile, RestoreKeepsUnexpiredWellFormedLines) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.iniPath = dir.file("Quenrick.ini");
  // The file sits beside the ini file and takes its name with the extension exchanged.
  EXPECT_EQ(renderer_subscriptions_path(cfg), dir.file("Quenrick.subscriptions"));
  const std::string future = std::to_string(std::time(nullptr) + 600);
  const std::string past = std::to_string(std::time(nullptr) - 10);
  // The fields are SID, callback, service, standard flag, expiry, SEQ and user agent, split by
  // tabs. Five of the eight lines must be dropped: one expired, one with too few fields, one whose
  // expiry does not fit a number, one without a SID and one without a callback.
  testsupport::write_text(
      dir.file("Quenrick.subscriptions"),
      "uuid:keep\thttp://127.0.0.1:5000/cb\tAVTransport\t1\t" + future + "\t7\tGUPnP\r\n"
      "uuid:compat\thttp://127.0.0.1:5000/event\tRenderingControl\t0\t" + future + "\t4294967295\t\r\n"
      "uuid:old\thttp://127.0.0.1:5000/cb\tAVTransport\t1\t" + past + "\t1\tUA\r\n"
      "uuid:short\thttp://127.0.0.1:5000/cb\tAVTransport\t1\t" + future + "\r\n"
      "uuid:badexpiry\thttp://127.0.0.1:5000/cb\tAVTransport\t1\t99999999999999999999999\t1\tUA\r\n"
      "\thttp://127.0.0.1:5000/cb\tAVTransport\t1\t" + future + "\t1\tUA\r\n"
      "uuid:nocb\t\tAVTransport\t1\t" + future + "\t1\tUA\r\n"
      "uuid:forever\thttp://127.0.0.1:5000/cb\tTime\t1\t99999999999\t1\tUA\r\n");
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    gena_subscriptions().clear();
  }
  renderer_gena_restore(cfg);
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  auto& t = gena_subscriptions();
  // The three left are keep, compat and forever.
  ASSERT_EQ(t.size(), 3u);
  // No line lives past the longest subscription that could have been granted.
  EXPECT_LE(t["uuid:forever"].expiry, std::time(nullptr) + kGenaTimeoutSec);
  EXPECT_EQ(t["uuid:keep"].seq, 7u);
  EXPECT_TRUE(t["uuid:keep"].standard);
  EXPECT_EQ(t["uuid:keep"].userAgent, "GUPnP");
  // The largest 32-bit value must come back whole, neither clipped nor read as negative.
  EXPECT_EQ(t["uuid:compat"].seq, 4294967295u);
  EXPECT_FALSE(t["uuid:compat"].standard);
  // An empty last field is still a field, so this line is complete, unlike the short one.
  EXPECT_EQ(t["uuid:compat"].userAgent, "");
  EXPECT_EQ(t["uuid:compat"].service, "RenderingControl");
}

TEST(GenaFile, SaveWritesWhatRestoreReads) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.iniPath = dir.file("Quenrick.ini");
  renderer_gena_restore(cfg);  // no file yet: the path is remembered
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    auto& t = gena_subscriptions();
    t.clear();
    GenaSubscription& s = t["uuid:one"];
    s.callbackUrl = "http://127.0.0.1:5000/cb";
    s.service = "AVTransport";
    s.standard = false;
    s.seq = 12;
    s.expiry = std::time(nullptr) + 900;
    // Tab, carriage return and line feed would each split the record, so every one of them is
    // written as a space. The CRLF pair therefore becomes two spaces.
    s.userAgent = "tab\there\r\nnewline";
    GenaSubscription& gone = t["uuid:two"];
    gone.callbackUrl = "http://127.0.0.1:5000/cb";
    // Expired by one second, so the save must leave it out.
    gone.expiry = std::time(nullptr) - 1;
    // A subscriber whose last NOTIFY failed is not brought back by the next start.
    GenaSubscription& failing = t["uuid:three"];
    failing.callbackUrl = "http://127.0.0.1:5001/cb";
    failing.expiry = std::time(nullptr) + 900;
    // A single failure is enough to keep an entry out of the file, although it has 900 seconds
    // left.
    failing.failures = 1;
  }
  EXPECT_TRUE(renderer_gena_save());
  const std::string text = testsupport::read_text(dir.file("Quenrick.subscriptions"));
  EXPECT_EQ(text.find("uuid:two"), std::string::npos);
  EXPECT_EQ(text.find("uuid:three"), std::string::npos);
  // The tab before and the CRLF after show that the cleaned text is one whole field and the last
  // on its line.
  EXPECT_NE(text.find("\ttab here  newline\r\n"), std::string::npos) << text;
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    // The table is emptied so that what is found afterwards can only have come from the file.
    gena_subscriptions().clear();
  }
  renderer_gena_restore(cfg);
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  ASSERT_EQ(gena_subscriptions().count("uuid:one"), 1u);
  const GenaSubscription& s = gena_subscriptions()["uuid:one"];
  EXPECT_EQ(s.seq, 12u);
  EXPECT_FALSE(s.standard);
  EXPECT_EQ(s.userAgent, "tab here  newline");
}

TEST(GenaFile, ASaveThatCannotBeWrittenSaysSoAndLeavesNothing) {
  testsupport::TempDir dir;
  Config cfg;
  // The directory named here is never created, so the save has nowhere to put its file.
  cfg.iniPath = dir.file("gone/Quenrick.ini");
  renderer_gena_restore(cfg);
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    GenaSubscription& s = gena_subscriptions()["uuid:one"];
    s.callbackUrl = "http://127.0.0.1:5000/cb";
    s.expiry = std::time(nullptr) + 900;
  }
  // The entry is live and would be written, so the false result comes from the file and not from
  // having nothing to save.
  EXPECT_FALSE(renderer_gena_save());
  // The save must not create the missing directory on its way to failing.
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  // This test has no fixture to tidy up, so it removes its own entry from the shared table.
  gena_subscriptions().clear();
}

}  // namespace
