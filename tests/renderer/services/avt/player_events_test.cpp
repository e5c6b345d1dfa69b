#include "renderer/services/player_events.h"

#include <gtest/gtest.h>

#include <memory>

#include "renderer/services/av_transport.h"
#include "tests/renderer/services/avt/fake_neighbours.h"

namespace {

TEST(PlayerEvents, MaskByChangeAndState) {
  struct Case {
    uint32_t flags;
    int32_t state;
    bool openhome;
    int mask;
  } cases[] = {
      {0x1, 0, false, 1},     {0x1, 2, false, 1},     {0x1, 1, false, 0},
      // A settled pause is evented like any state, and so is a volume set while paused.
      {0x1, 3, false, 1},     {0x1, 3, true, 3},      {0x100, 3, false, 1},
      {0x1, 1, true, 0},
      {0x200, 0, false, 0},   {0x200, 2, true, 0},    {0x400, 2, false, 0},
      {0x400, 2, true, 2},    {0x100, 2, true, 3},    {0x201, 2, false, 1},
      {0x2, 0, false, 1},     {0x600, 0, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(player_event_mask(c.flags, c.state, c.openhome), c.mask)
        << std::hex << c.flags << " state " << c.state << " openhome " << c.openhome;
  }
}

TEST(PlayerEvents, HoldsKeepEventsBackUntilTheLastIsGone) {
  uint32_t flags = 0;
  while (player_events_take(flags, 0)) {
  }
  auto first = std::make_unique<playerevents::Hold>();
  auto second = std::make_unique<playerevents::Hold>();
  post_player_event(0x100);
  post_player_event(0x200);
  EXPECT_FALSE(player_events_take(flags, 20));
  first.reset();
  EXPECT_FALSE(player_events_take(flags, 20));
  second.reset();
  ASSERT_TRUE(player_events_take(flags, 1000));
  EXPECT_EQ(flags, 0x300u);  // merged, handled once
  EXPECT_FALSE(player_events_take(flags, 0));
}

TEST(PlayerEvents, TurnFollowsTheEngineAndPassesToGena) {
  FakeNeighbours fake;
  update_player_state(player_state_store(), player_state_start_track("http://h/a.flac"));
  update_player_state(player_state_store(), player_state_set_next("http://h/b.flac"));
  fake.currentUri = "http://h/b.flac";
  fake.status.state = 2;
  Config cfg;
  player_events_turn(cfg, 0x1 | 0x2);
  PlayerState s = player_state_copy(player_state_store());
  EXPECT_EQ(s.currentUri, "http://h/b.flac");
  EXPECT_EQ(s.currentTrack, 2);
  EXPECT_EQ(fake.genaMasks, (std::vector<int>{1}));

  fake.status.state = 3;  // paused: a UPnP pass like any settled state
  player_events_turn(cfg, 0x1);
  EXPECT_EQ(fake.genaMasks, (std::vector<int>{1, 1}));
  fake.status.state = 1;  // transitioning: none
  player_events_turn(cfg, 0x1);
  EXPECT_EQ(fake.genaMasks.size(), 2u);
  player_events_turn(cfg, 0x200);  // a URI set alone: no pass
  EXPECT_EQ(fake.genaMasks.size(), 2u);
}

// While a track plays, OpenHome Time subscribers are told the position once a second.
TEST(PlayerEvents, TheTimeTickPassesForTimeAloneWhilePlaying) {
  struct Case {
    int32_t state;
    bool openhome;
    bool held;
    std::vector<int> masks;
  };
  const Case cases[] = {
      {2, true, false, {4}}, {3, true, false, {}}, {0, true, false, {}},
      {1, true, false, {}},  {2, false, false, {}}, {2, true, true, {}},  // an answer still being written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + " openhome " + std::to_string(c.openhome) +
                 " held " + std::to_string(c.held));
    FakeNeighbours fake;
    fake.status.state = c.state;
    Config cfg;
    cfg.openHome = c.openhome;
    auto hold = c.held ? std::make_unique<playerevents::Hold>() : nullptr;
    EXPECT_EQ(player_events_time_tick(cfg), c.state == 2);
    EXPECT_EQ(fake.genaMasks, c.masks);
  }
}

TEST(PlayerEvents, OpenHomeFollowerTakesTheMoveWhenThereIsOne) {
  for (bool follower : {false, true}) {
    FakeNeighbours fake;
    std::vector<uint32_t> followed;
    if (follower) neighbour_calls().ohm_follow_engine = [&](uint32_t f) { followed.push_back(f); };
    else neighbour_calls().ohm_follow_engine = nullptr;
    update_player_state(player_state_store(), player_state_start_track("http://h/a.flac"));
    update_player_state(player_state_store(), player_state_set_next("http://h/b.flac"));
    fake.currentUri = "http://h/b.flac";
    Config cfg;
    cfg.openHome = true;
    player_events_turn(cfg, 0x2);
    EXPECT_EQ(followed, follower ? std::vector<uint32_t>{0x2} : std::vector<uint32_t>{});
    EXPECT_EQ(player_state_copy(player_state_store()).currentUri, follower ? "http://h/a.flac" : "http://h/b.flac");
  }
}

}  // namespace
