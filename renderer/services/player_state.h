#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// What the transport is doing from the control points' point of view.
struct PlayerState {
  std::string currentUri;
  std::string nextUri;
  int32_t numberOfTracks = 1;
  int32_t currentTrack = 1;
};

// The fields the renderer reads from a control point's DIDL-Lite metadata.
struct TrackMetadata {
  std::string title;
  std::string artist;
  std::string album;
  std::string albumArtURI;
  std::string uri;
  std::string contentType;
  bool hasDuration = false;
  double duration = 0;  // whole seconds
};

// The process-wide record and the metadata sent with each URI, under one mutex.
struct PlayerStateStore {
  std::mutex mutex;
  PlayerState state;
  std::map<std::string, TrackMetadata> metadata;
};

using PlayerStateChange = std::function<void(PlayerState&)>;

PlayerStateStore& player_state_store();
PlayerState player_state_copy(PlayerStateStore& store);
std::optional<TrackMetadata> track_metadata_for(PlayerStateStore& store, const std::string& uri);
// Keeps at most the current, the next and 15 other entries before adding this one.
void remember_track_metadata(PlayerStateStore& store, const std::string& uri,
                             const TrackMetadata& metadata);
void update_player_state(PlayerStateStore& store, const PlayerStateChange& change);

// The change functions of the AVTransport service.
PlayerStateChange player_state_set_next(const std::string& uri);
PlayerStateChange player_state_clear_next();
// Sets `changed` when the engine's current URI moved the record on.
PlayerStateChange player_state_advance(const std::string& uri, bool& changed);
PlayerStateChange player_state_set_current(const std::string& uri);
PlayerStateChange player_state_start_track(const std::string& uri);

// The change functions of the OpenHome playlist; positions count from 0.
PlayerStateChange player_state_playlist_start(const std::string& uri, int32_t entries, int32_t position);
PlayerStateChange player_state_playlist_track(const std::string& uri, int32_t position);
PlayerStateChange player_state_next_from_entry(const std::string& uri);
PlayerStateChange player_state_drop_next();
