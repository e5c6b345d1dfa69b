/*
 * Keeps the transport's record and the metadata for each URI in one store, whose mutex the
 * functions here take. Readers get copies, so what they hold does not change behind them. Writers
 * build a small function that edits the record and pass it to update_player_state, which runs it
 * under the lock, so the fields it sets change together.
 */
#include "renderer/services/player_state.h"

namespace {
// Past this many entries only the current and next URIs' metadata are kept.
constexpr size_t kMetadataPruneAbove = 16;
}  // namespace

PlayerStateStore& player_state_store() {
  static PlayerStateStore* store = new PlayerStateStore();  // lives to process end
  return *store;
}

PlayerState player_state_copy(PlayerStateStore& store) {
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.state;
}

std::optional<TrackMetadata> track_metadata_for(PlayerStateStore& store, const std::string& uri) {
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.metadata.find(uri);
  if (it == store.metadata.end()) return std::nullopt;
  return it->second;
}

void remember_track_metadata(PlayerStateStore& store, const std::string& uri,
                             const TrackMetadata& metadata) {
  std::lock_guard<std::mutex> lock(store.mutex);
  if (store.metadata.size() > kMetadataPruneAbove) {
    // Pruning comes before the insertion, so a URI that is neither current nor next yet survives
    // its own call. With 17 entries stored at most 2 remain before the new one goes in; with 16
    // nothing is dropped.
    for (auto it = store.metadata.begin(); it != store.metadata.end();) {
      if (it->first != store.state.currentUri && it->first != store.state.nextUri) {
        it = store.metadata.erase(it);
      } else {
        ++it;
      }
    }
  }
  store.metadata[uri] = metadata;
}

void update_player_state(PlayerStateStore& store, const PlayerStateChange& change) {
  std::lock_guard<std::mutex> lock(store.mutex);
  // Runs with the mutex held, so the change must not call a function that locks the store again.
  change(store.state);
}

PlayerStateChange player_state_set_next(const std::string& uri) {
  return [uri](PlayerState& s) {
    s.nextUri = uri;
    s.numberOfTracks = 2;
  };
}

PlayerStateChange player_state_clear_next() {
  return [](PlayerState& s) {
    s.nextUri.clear();
    s.numberOfTracks = 1;
  };
}

// The flag is held by reference and only ever set to true, so it must outlive the returned
// function and start as false. With current A, next B and the engine at B, next is cleared,
// current becomes B and the track number rises once. When B is both current and next, clearing
// next alone counts as the move.
PlayerStateChange player_state_advance(const std::string& uri, bool& changed) {
  return [uri, &changed](PlayerState& s) {
    if (s.nextUri == uri) {
      s.nextUri.clear();
      changed = true;
    }
    if (s.currentUri != uri) {
      s.currentUri = uri;
      changed = true;
    }
    if (changed) ++s.currentTrack;
  };
}

PlayerStateChange player_state_set_current(const std::string& uri) {
  return [uri](PlayerState& s) { s.currentUri = uri; };
}

PlayerStateChange player_state_start_track(const std::string& uri) {
  return [uri](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.numberOfTracks = 1;
    s.currentTrack = 1;
  };
}

// Position 3 in a list of 12 entries shows as track 4 of 12.
PlayerStateChange player_state_playlist_start(const std::string& uri, int32_t entries, int32_t position) {
  return [uri, entries, position](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.numberOfTracks = entries;
    s.currentTrack = position + 1;
  };
}

PlayerStateChange player_state_playlist_track(const std::string& uri, int32_t position) {
  return [uri, position](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.currentTrack = position + 1;
  };
}

// Unlike player_state_set_next this leaves numberOfTracks alone, so a count set by
// player_state_playlist_start stays.
PlayerStateChange player_state_next_from_entry(const std::string& uri) {
  return [uri](PlayerState& s) { s.nextUri = uri; };
}

PlayerStateChange player_state_drop_next() {
  return [](PlayerState& s) { s.nextUri.clear(); };
}
