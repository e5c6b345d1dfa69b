// The status snapshot and the event stream that pushes it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "renderer/services/player_state.h"
#include "tests/renderer/setup/setup_fixture.h"

namespace {

using setuptest::SetupSite;
using setuptest::StreamClient;

void set_player(const std::string& current, const std::string& next) {
  PlayerStateStore& store = player_state_store();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.state.currentUri = current;
  store.state.nextUri = next;
  store.metadata.clear();
}

TrackMetadata track(const std::string& title, const std::string& art, bool has_duration, double duration) {
  TrackMetadata m;
  m.title = title;
  m.artist = title + " artist";
  m.album = title + " album";
  m.albumArtURI = art;
  m.hasDuration = has_duration;
  m.duration = duration;
  return m;
}

TEST_F(SetupSite, StatusCarriesEveryFieldInItsOrder) {
  status.state = 2;
  status.failed = 1;
  status.position = 61234;
  status.duration = 245999;
  status.rate = 96000;
  status.deviceBits = 24;
  status.sourceBits = 16;
  status.dop = 0;
  std::strcpy(status.codec, "FLAC");
  status.volume = 35;
  status.mute = 1;
  set_player("http://media/1.flac", "http://media/2.flac");
  remember_track_metadata(player_state_store(), "http://media/1.flac",
                          track("One", "http://media/art/1.jpg", true, 180.9));
  remember_track_metadata(player_state_store(), "http://media/2.flac", track("Two", "", false, 0));
  setup_site_links().renderer_display_name = [](const std::string& name) { return name + " [No DAC]"; };
  setup_site_links().dac_state_text = [] { return std::string("DAC not connected"); };
  auto r = client().Get("/renderer/api/status?t=12345");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body,
            "{\"name\":\"Living \\\"Room\\\"\",\"version\":\"0.5.9\",\"device\":\"Speakers (Test USB DAC)\","
            "\"state\":\"PLAYING\",\"error\":true,\"positionMs\":61234,\"durationSec\":180,"
            "\"sampleRate\":96000,\"bits\":24,\"sourceBits\":16,\"dop\":false,\"codec\":\"FLAC\","
            "\"volume\":35,\"mute\":true,\"uri\":\"http://media/1.flac\",\"title\":\"One\","
            "\"artist\":\"One artist\",\"album\":\"One album\",\"cover\":\"http://media/art/1.jpg\","
            "\"nextTitle\":\"Two\",\"nextArtist\":\"Two artist\",\"displayName\":\"Living \\\"Room\\\" [No DAC]\","
            "\"dac\":\"DAC not connected\"}");
  set_player("", "");
}

TEST_F(SetupSite, CoverDurationStateAndNextFollowTheirRules) {
  const struct {
    std::string art;
    bool has_duration;
    double duration;
    int32_t state;
    std::string cover, duration_sec, state_name;
  } cases[] = {
      {"https://cdn/a.jpg", true, 0, 1, "https://cdn/a.jpg", "245", "TRANSITIONING"},
      {"HTTP://cdn/a.jpg", false, 99, 3, "", "245", "PAUSED_PLAYBACK"},
      {"file:///music/a.jpg", true, 12.5, 0, "", "12", "STOPPED"},
      {"art/a.jpg", true, -4, 7, "", "245", "STOPPED"},
  };
  status.duration = 245999;
  for (const auto& c : cases) {
    status.state = c.state;
    set_player("u1", "");
    remember_track_metadata(player_state_store(), "u1", track("T", c.art, c.has_duration, c.duration));
    remember_track_metadata(player_state_store(), "other", track("Other", "", false, 0));
    const std::string j = renderer_status_json("n");
    EXPECT_NE(j.find("\"cover\":\"" + c.cover + "\""), std::string::npos) << c.art << " " << j;
    EXPECT_NE(j.find("\"durationSec\":" + c.duration_sec + ","), std::string::npos) << c.art << " " << j;
    EXPECT_NE(j.find("\"state\":\"" + c.state_name + "\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"nextTitle\":\"\",\"nextArtist\":\"\","), std::string::npos) << j;
  }
  set_player("", "");
}

TEST_F(SetupSite, StreamStartsWithRetryAndASnapshotThenCoalescesNotifications) {
  StreamClient a(port);
  ASSERT_TRUE(a.wait_for("\n\n"));
  const std::string& got = a.received();
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos) << got;
  const size_t body = got.find("\r\n\r\n") + 4;
  const size_t chunk = got.find("\r\n", body) + 2;  // after the chunk size line
  EXPECT_EQ(got.compare(chunk, 24, "retry: 3000\ndata: {\"name"), 0) << got;
  EXPECT_EQ(a.occurrences("data: "), 1u);

  // The writer is held inside the snapshot for a first change while two more come: it
  // sends that snapshot, then one event for both later changes, never one per change.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool holding = true, entered = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  setup_site_links().engine_status = [this, gate] {
    std::unique_lock<std::mutex> lock(gate->m);
    if (gate->holding) {
      gate->holding = false;
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return status;
  };
  notify_setup_events();
  {
    std::unique_lock<std::mutex> lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  status.volume = 77;
  for (int i = 0; i < 2; ++i) notify_setup_events();
  {
    std::lock_guard<std::mutex> lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(a.wait_for("data: ", 3));
  EXPECT_NE(a.received().rfind("\"volume\":77"), std::string::npos);
  EXPECT_FALSE(a.wait_for("data: ", 4, 300));
  EXPECT_EQ(a.occurrences("retry: 3000"), 1u);
}

TEST_F(SetupSite, AFifthStreamEndsTheOldestAndTheOthersKeepReceiving) {
  std::vector<std::unique_ptr<StreamClient>> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(std::make_unique<StreamClient>(port));
    ASSERT_TRUE(s.back()->wait_for("data: ")) << i;
  }
  EXPECT_EQ(open_event_streams(), 4u);
  s.push_back(std::make_unique<StreamClient>(port));
  ASSERT_TRUE(s.back()->wait_for("data: "));
  EXPECT_TRUE(s[0]->wait_closed());
  status.volume = 12;
  notify_setup_events();
  for (size_t i = 1; i < s.size(); ++i) EXPECT_TRUE(s[i]->wait_for("\"volume\":12")) << i;
  EXPECT_EQ(open_event_streams(), 4u);

  // 100 more: never more than four open, and the newest four are the ones served.
  std::vector<std::unique_ptr<StreamClient>> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(std::make_unique<StreamClient>(port));
  // The newest waits for its address's turn behind the 99 before it: allow for a slow machine.
  EXPECT_TRUE(burst.back()->wait_for("data: ", 1, 30000));
  for (size_t i = 1; i < s.size(); ++i) EXPECT_TRUE(s[i]->wait_closed(10000)) << i;
  EXPECT_LE(open_event_streams(), 4u);
}

// One host of the LAN opening stream after stream ends only its own streams: the setup
// page open on another machine keeps being updated.
TEST_F(SetupSite, StreamsOfOneAddressGiveWayBeforeAnotherAddresssStream) {
  StreamClient user(port, "127.0.0.2");
  ASSERT_TRUE(user.wait_for("data: "));
  std::vector<std::unique_ptr<StreamClient>> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(std::make_unique<StreamClient>(port, "127.0.0.1"));
  EXPECT_TRUE(flood.back()->wait_for("data: ", 1, 30000));
  EXPECT_TRUE(flood.front()->wait_closed(10000));
  // Every stream of the flood taken by the server, served or sent away, before the change.
  for (auto& f : flood) f->wait_for("data: ", 1, 30000);
  EXPECT_LE(open_event_streams(), kMaxEventStreams);
  status.volume = 41;
  notify_setup_events();
  EXPECT_TRUE(user.wait_for("\"volume\":41"));
  // The flood keeps the rest of the cap. Which of its streams those are follows the order
  // the server took them in, which on a loaded machine need not be the order they were
  // opened in, so they are counted rather than named.
  size_t served = 0;
  for (auto& f : flood) served += f->wait_for("\"volume\":41", 1, 2000);
  EXPECT_EQ(served, kMaxEventStreams - 1);

  // Past the cap the address holding the most streams gives way, the other keeps its one.
  StreamClient third(port, "127.0.0.3");
  ASSERT_TRUE(third.wait_for("data: "));
  status.volume = 42;
  notify_setup_events();
  EXPECT_TRUE(user.wait_for("\"volume\":42"));
  EXPECT_TRUE(third.wait_for("\"volume\":42"));
}

TEST_F(SetupSite, AClosedTabIsNoticedByTheKeepAliveAndReleased) {
  set_event_keepalive_ms_for_tests(100);
  {
    StreamClient a(port);
    ASSERT_TRUE(a.wait_for("data: "));
    ASSERT_TRUE(a.wait_for(": keep-alive\n\n"));
    EXPECT_EQ(open_event_streams(), 1u);
  }
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = open_event_streams() == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(released);
  set_event_keepalive_ms_for_tests(15000);
}

}  // namespace
