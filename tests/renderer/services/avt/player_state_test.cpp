#include "renderer/services/player_state.h"

#include <gtest/gtest.h>

namespace {

TEST(PlayerStateStore, FreshStoreIsEmpty) {
  PlayerStateStore store;
  PlayerState s = player_state_copy(store);
  EXPECT_EQ(s.currentUri, "");
  EXPECT_EQ(s.nextUri, "");
  EXPECT_EQ(s.numberOfTracks, 1);
  EXPECT_EQ(s.currentTrack, 1);
  EXPECT_FALSE(track_metadata_for(store, "http://h/a").has_value());
}

TEST(PlayerStateStore, MetadataIsPrunedToCurrentAndNextPastSeventeen) {
  PlayerStateStore store;
  update_player_state(store, player_state_start_track("u3"));
  update_player_state(store, player_state_set_next("u5"));
  for (int i = 0; i < 16; ++i) {
    TrackMetadata md;
    md.title = "t" + std::to_string(i);
    remember_track_metadata(store, "u" + std::to_string(i), md);
  }
  TrackMetadata again;
  again.title = "again";
  remember_track_metadata(store, "u0", again);  // replaces, does not grow
  EXPECT_EQ(store.metadata.size(), 16u);
  EXPECT_EQ(track_metadata_for(store, "u0")->title, "again");
  remember_track_metadata(store, "u16", TrackMetadata{});
  EXPECT_EQ(store.metadata.size(), 17u);

  remember_track_metadata(store, "u99", TrackMetadata{});
  EXPECT_EQ(store.metadata.size(), 3u);
  EXPECT_TRUE(track_metadata_for(store, "u3"));
  EXPECT_TRUE(track_metadata_for(store, "u5"));
  EXPECT_TRUE(track_metadata_for(store, "u99"));
}

TEST(PlayerStateStore, AdvanceCountsEachMoveOnce) {
  PlayerStateStore store;
  update_player_state(store, player_state_start_track("a"));
  update_player_state(store, player_state_set_next("b"));
  EXPECT_EQ(player_state_copy(store).numberOfTracks, 2);

  bool changed = false;
  update_player_state(store, player_state_advance("b", changed));
  EXPECT_TRUE(changed);
  PlayerState s = player_state_copy(store);
  EXPECT_EQ(s.currentUri, "b");
  EXPECT_EQ(s.nextUri, "");
  EXPECT_EQ(s.currentTrack, 2);
  EXPECT_EQ(s.numberOfTracks, 2);  // left alone

  bool again = false;  // the engine's own event for the same move
  update_player_state(store, player_state_advance("b", again));
  EXPECT_FALSE(again);
  EXPECT_EQ(player_state_copy(store).currentTrack, 2);

  update_player_state(store, player_state_set_current("c"));
  s = player_state_copy(store);
  EXPECT_EQ(s.currentUri, "c");
  EXPECT_EQ(s.currentTrack, 2);
  update_player_state(store, player_state_start_track("d"));
  s = player_state_copy(store);
  EXPECT_EQ(s.currentTrack, 1);
  EXPECT_EQ(s.numberOfTracks, 1);
}

}  // namespace
