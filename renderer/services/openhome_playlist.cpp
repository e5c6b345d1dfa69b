/*
 * Carries out the Playlist actions and keeps the engine supplied with tracks. ohm_playlist_action
 * finds the handler in a table, locks the playlist mutex and runs it; handlers that start a track
 * go through playlist_play_track, while inserts and mode changes go through playlist_queue_next,
 * which hands the engine the following track ahead of time. When the engine moves on or stops,
 * ohm_follow_engine brings currentId in line and queues or starts the next track. An id of 0 means
 * no track, active means the playlist drives the engine, and userStop keeps a stopped engine from
 * being started again.
 */
#include "renderer/services/openhome_playlist.h"

#include <cctype>
#include <functional>
#include <map>
#include <mutex>

#include "renderer/engine/pipe_protocol.h"
#include "renderer/services/av_transport.h"
#include "renderer/services/didl_lite.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/services/player_events.h"
#include "renderer/services/player_state.h"
#include "renderer/services/playlist_state.h"
#include "shared/ini/ini_text.h"
#include "shared/log/process_log.h"
#include "shared/text/ascii.h"
#include "shared/xml/xml_text.h"

namespace {

using Lock = std::unique_lock<std::mutex>;
using Handler = std::function<SoapArgs(const Config&, const SoapArgs&, Lock&)>;

constexpr const char* kIdNotFound = "Id not found";
constexpr const char* kSeekFailed = "Seek failed";
// Seek targets from here on would collide with the engine's in-buffer flag.
constexpr int64_t kMaxSeekMs = 0x7FFFFFFF;

void log_openhome(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "openhome", text);
}

const char* true_false(bool value) { return value ? "true" : "false"; }

// The actions that start or move playback are refused while the DAC cannot play.
void check_dac() {
  const std::string problem = neighbour_calls().dac_error_text();
  // An empty text means the DAC can play; otherwise the text itself becomes the fault the client
  // sees.
  if (!problem.empty()) throw SoapFault(problem, 801);
}

// The parsed metadata of an entry, kept in the store for the transport's view.
TrackMetadata remember_entry(const PlaylistEntry& e) {
  TrackMetadata md = parse_didl_metadata(e.metadata, e.uri);
  remember_track_metadata(player_state_store(), e.uri, md);
  return md;
}

int32_t entry_count() { return static_cast<int32_t>(playlist_state().entries.size()); }

// An id the playlist does not hold yet: ids loaded from a hand-edited file may sit
// anywhere, and the counter wraps after four billion inserts.
uint32_t take_new_id() {
  PlaylistState& s = playlist_state();
  for (;;) {
    const uint32_t id = s.nextId++;
    // The counter skips 0 when it wraps, since 0 stands for "no track" throughout.
    if (s.nextId == 0) s.nextId = 1;
    // The test for 0 covers a counter that was itself 0 on entry. The loop ends because the
    // playlist holds far fewer ids than 32 bits can count.
    if (id != 0 && playlist_index_of(id) < 0) return id;
  }
}

// Negative targets become 0. The limit is checked in 64 bits before the cast: 2147483 seconds give
// 2147483000 ms and pass, 2147484 give 2147484000 ms and are refused. Callers compare the result
// with kDone themselves.
EngineCall seek_seconds(int64_t seconds) {
  NeighbourCalls& calls = neighbour_calls();
  if (seconds < 0) seconds = 0;
  const int64_t ms = seconds * 1000;
  if (ms > kMaxSeekMs) throw SoapFault(kSeekFailed, 801);
  return calls.engine_seek(static_cast<uint32_t>(ms));
}

SoapArgs pl_play(const Config&, const SoapArgs&, Lock&) {
  PlaylistState& s = playlist_state();
  NeighbourCalls& calls = neighbour_calls();
  // With the playlist active, Play resumes a paused engine and leaves a buffering or playing one
  // alone. Only a stopped engine, or one the playlist does not drive, gets a track started below.
  if (s.active) {
    const int32_t state = calls.engine_status().state;
    if (state == kStatePaused) {
      calls.engine_play();
      return {};
    }
    if (state == kStateBuffering || state == kStatePlaying) return {};
  }
  // The current track is taken again if the list still holds it; otherwise playlist_next_id
  // chooses, with 0 as the starting point. If that gives 0 too, there is nothing to play.
  const uint32_t id = playlist_index_of(s.currentId) >= 0 ? s.currentId : playlist_next_id(0);
  if (id == 0) throw SoapFault("Playlist is empty", 801);
  playlist_play_track(id);
  return {};
}

SoapArgs pl_pause(const Config&, const SoapArgs&, Lock& lock) {
  // Pausing changes nothing in the playlist, so the mutex is released first and other threads need
  // not wait for the engine call.
  lock.unlock();
  neighbour_calls().engine_pause();
  return {};
}

SoapArgs pl_stop(const Config&, const SoapArgs&, Lock& lock) {
  // The flag has to be set before the engine stops. Otherwise ohm_follow_engine could see the
  // stopped state with userStop still false, take it for the end of the track and start the next
  // one.
  playlist_state().userStop = true;
  lock.unlock();
  neighbour_calls().engine_stop();
  return {};
}

SoapArgs pl_next(const Config&, const SoapArgs&, Lock&) {
  const uint32_t id = playlist_next_id(playlist_state().currentId);
  // At the end of the list the action succeeds and does nothing.
  if (id != 0) playlist_play_track(id);
  return {};
}

SoapArgs pl_previous(const Config&, const SoapArgs&, Lock&) {
  const PlaylistState& s = playlist_state();
  const int i = playlist_index_of(s.currentId);
  if (i < 0) return {};
  // From the first track Previous wraps to the last one with repeat on, and otherwise starts the
  // first again. With ids 5, 8, 9 and 5 current, that is 9 or 5. The list cannot be empty here, as
  // the current track was found in it.
  if (i >= 1) playlist_play_track(s.entries[i - 1].id);
  else playlist_play_track(s.repeat ? s.entries.back().id : s.currentId);
  return {};
}

// SetRepeat and SetShuffle: the flag, then the following track chosen anew.
Handler set_mode(bool PlaylistState::*flag) {
  // The flag is captured as a pointer to member, so one handler body serves both modes. A missing
  // Value reads as false.
  return [flag](const Config&, const SoapArgs& args, Lock&) -> SoapArgs {
    playlist_state().*flag = parse_soap_bool(arg_or_empty(args, "Value"));
    // This comes after the flag is written, because the new mode may change which track follows.
    playlist_queue_next();
    playlist_mark_dirty();
    post_player_event(kChangeOpenHome);
    return {};
  };
}

SoapArgs pl_seek_absolute(const Config&, const SoapArgs& args, Lock& lock) {
  // The description calls the value unsigned; a negative one goes back to the start.
  const int32_t seconds = parse_lenient_int(arg_or_empty(args, "Value"));
  // The argument is read and the playlist not needed any more, so the seek runs without the mutex.
  lock.unlock();
  if (seek_seconds(seconds) != EngineCall::kDone) throw SoapFault(kSeekFailed, 801);
  return {};
}

SoapArgs pl_seek_relative(const Config&, const SoapArgs& args, Lock& lock) {
  const int32_t seconds = parse_lenient_int(arg_or_empty(args, "Value"));
  lock.unlock();
  // The sum is made in 64 bits and cannot overflow. At 65400 ms a request for -70 gives 65 - 70 =
  // -5, which seek_seconds turns into 0.
  const int64_t target = int64_t{seconds} + neighbour_calls().engine_status().position / 1000;
  if (seek_seconds(target) != EngineCall::kDone) throw SoapFault(kSeekFailed, 801);
  return {};
}

SoapArgs pl_seek_id(const Config&, const SoapArgs& args, Lock&) {
  const uint32_t id = parse_u32_prefix(arg_or_empty(args, "Value"));
  // playlist_play_track ignores an unknown id without a word, so the client's fault has to be
  // raised here.
  if (playlist_index_of(id) < 0) throw SoapFault(kIdNotFound, 800);
  playlist_play_track(id);
  return {};
}

SoapArgs pl_seek_index(const Config&, const SoapArgs& args, Lock&) {
  const uint32_t i = parse_u32_prefix(arg_or_empty(args, "Value"));
  const PlaylistState& s = playlist_state();
  // The index counts from 0: with three entries 0 to 2 are accepted and 3 is a fault.
  if (i >= s.entries.size()) throw SoapFault("Index out of range", 802);
  playlist_play_track(s.entries[i].id);
  return {};
}

SoapArgs pl_transport_state(const Config&, const SoapArgs&, Lock&) {
  return {{"Value", ohm_transport_state_name(neighbour_calls().engine_status().state)}};
}

SoapArgs pl_read(const Config&, const SoapArgs& args, Lock&) {
  const int i = playlist_index_of(parse_u32_prefix(arg_or_empty(args, "Id")));
  if (i < 0) throw SoapFault(kIdNotFound, 800);
  // The reference holds because the mutex stays locked until the handler has returned its copies.
  const PlaylistEntry& e = playlist_state().entries[i];
  return {{"Uri", e.uri}, {"Metadata", e.metadata}};
}

SoapArgs pl_read_list(const Config&, const SoapArgs& args, Lock&) {
  // Ids are separated by any run of white space, and entries are returned in the order asked for,
  // not in playlist order. An unknown id is left out without a fault: "5 99 8" gives the entries 5
  // and 8 if 99 is not in the list.
  const std::string list = arg_or_empty(args, "IdList");
  const auto& entries = playlist_state().entries;
  std::string out = "<TrackList>";
  size_t p = 0;
  while (p < list.size()) {
    while (p < list.size() && std::isspace(static_cast<unsigned char>(list[p]))) ++p;
    size_t end = p;
    while (end < list.size() && !std::isspace(static_cast<unsigned char>(list[end]))) ++end;
    // White space at the end of the list leaves no token to read.
    if (end == p) break;
    const int i = playlist_index_of(parse_u32_prefix(list.substr(p, end - p)));
    if (i >= 0) {
      const PlaylistEntry& e = entries[i];
      // The metadata is itself XML, so it is escaped to stand as text inside the element instead
      // of adding elements to the list.
      out += "<Entry><Id>" + std::to_string(e.id) + "</Id><Uri>" + xml_escape(e.uri) + "</Uri><Metadata>" +
             xml_escape(e.metadata) + "</Metadata></Entry>";
    }
    p = end;
  }
  out += "</TrackList>";
  return {{"TrackList", out}};
}

SoapArgs pl_insert(const Config&, const SoapArgs& args, Lock&) {
  PlaylistState& s = playlist_state();
  const uint32_t after = parse_u32_prefix(arg_or_empty(args, "AfterId"));
  size_t at = 0;
  // AfterId 0 inserts at the front. Otherwise the new entry goes right behind the named one: if
  // that is at index 1, at becomes 2 and later entries move up.
  if (after != 0) {
    const int i = playlist_index_of(after);
    if (i < 0) throw SoapFault(kIdNotFound, 800);
    at = static_cast<size_t>(i) + 1;
  }
  if (s.entries.size() >= kPlaylistTracksMax) throw SoapFault("Playlist full", 801);
  const uint32_t id = take_new_id();
  const std::string uri = arg_or_empty(args, "Uri");
  if (uri.empty()) throw SoapFault("Missing Uri", 402);
  if (!uri_is_acceptable(uri)) throw SoapFault("Invalid Uri", 402);
  s.entries.insert(s.entries.begin() + static_cast<std::ptrdiff_t>(at),
                   PlaylistEntry{id, uri, arg_or_empty(args, "Metadata")});
  // Clients that hold the old token learn from IdArrayChanged that their copy of the ids is out of
  // date.
  ++s.idArrayToken;
  // The new entry may sit right behind the current track, so the following track is chosen again.
  playlist_queue_next();
  playlist_mark_dirty();
  post_player_event(kChangeOpenHome);
  return {{"NewId", std::to_string(id)}};
}

SoapArgs pl_delete_id(const Config&, const SoapArgs& args, Lock&) {
  PlaylistState& s = playlist_state();
  NeighbourCalls& calls = neighbour_calls();
  const uint32_t id = parse_u32_prefix(arg_or_empty(args, "Value"));
  const int i = playlist_index_of(id);
  if (i < 0) throw SoapFault(kIdNotFound, 800);
  const bool playing_one = id == s.currentId && s.active;
  uint32_t next = 0;
  if (playing_one) {
    // The successor is looked up before the erase, while the deleted id still has a position. If
    // the track would follow itself, there is no other to go on to and next becomes 0.
    next = playlist_next_id(id);
    if (next == id) next = 0;
  }
  s.entries.erase(s.entries.begin() + i);
  ++s.idArrayToken;
  if (id == s.queuedId) s.queuedId = 0;
  if (playing_one) {
    // Playback moves to the successor unless the engine is stopped; deleting a track does not
    // start a stopped engine.
    if (next != 0 && calls.engine_status().state != kStateStopped) {
      playlist_play_track(next);
    } else {
      // With no track to go on to, the playlist gives up the engine. It turns inactive before the
      // stop, so ohm_follow_engine will not treat the stop as the end of a track.
      s.active = false;
      s.userStop = true;
      s.currentId = 0;
      calls.engine_set_next("", "", 0);
      calls.engine_stop();
    }
  } else if (id == s.currentId) {
    // The track was remembered as current but the playlist was not driving the engine, so the
    // engine is left alone.
    s.currentId = 0;
  } else {
    playlist_queue_next();
  }
  playlist_mark_dirty();
  post_player_event(kChangeOpenHome);
  return {};
}

SoapArgs pl_delete_all(const Config&, const SoapArgs&, Lock&) {
  PlaylistState& s = playlist_state();
  // Saved before the flag is cleared: the engine is stopped only if the playlist was driving it,
  // and a plain AVTransport track plays on.
  const bool was_active = s.active;
  s.entries.clear();
  ++s.idArrayToken;
  s.queuedId = s.currentId = 0;
  s.active = false;
  s.userStop = true;
  if (was_active) {
    NeighbourCalls& calls = neighbour_calls();
    calls.engine_set_next("", "", 0);
    calls.engine_stop();
  }
  playlist_mark_dirty();
  post_player_event(kChangeOpenHome);
  return {};
}

SoapArgs pl_id_array(const Config&, const SoapArgs&, Lock&) {
  // Both values are read under one lock, so the token belongs to exactly this array.
  return {{"Token", std::to_string(playlist_state().idArrayToken)}, {"Array", ohm_id_array()}};
}

SoapArgs pl_id_array_changed(const Config&, const SoapArgs& args, Lock&) {
  // The answer is true when the client's token differs from the present one: after an insert moves
  // the token from 7 to 8, a client sending 7 gets true.
  const bool same = int64_t{parse_u32_prefix(arg_or_empty(args, "Token"))} == playlist_state().idArrayToken;
  return {{"Value", true_false(!same)}};
}

// Built once, on first use. The keys match the action names in playlist_scpd, and an action
// described there without a handler here would be answered with fault 401.
const std::map<std::string, Handler>& playlist_actions() {
  static const std::map<std::string, Handler> table = {
      {"Play", pl_play},
      {"Pause", pl_pause},
      {"Stop", pl_stop},
      {"Next", pl_next},
      {"Previous", pl_previous},
      {"SetRepeat", set_mode(&PlaylistState::repeat)},
      {"Repeat", [](const Config&, const SoapArgs&, Lock&) -> SoapArgs {
         return {{"Value", true_false(playlist_state().repeat)}};
       }},
      {"SetShuffle", set_mode(&PlaylistState::shuffle)},
      {"Shuffle", [](const Config&, const SoapArgs&, Lock&) -> SoapArgs {
         return {{"Value", true_false(playlist_state().shuffle)}};
       }},
      {"SeekSecondAbsolute", pl_seek_absolute},
      {"SeekSecondRelative", pl_seek_relative},
      {"SeekId", pl_seek_id},
      {"SeekIndex", pl_seek_index},
      {"TransportState", pl_transport_state},
      {"Id", [](const Config&, const SoapArgs&, Lock&) -> SoapArgs {
         return {{"Value", std::to_string(playlist_state().currentId)}};
       }},
      {"Read", pl_read},
      {"ReadList", pl_read_list},
      {"Insert", pl_insert},
      {"DeleteId", pl_delete_id},
      {"DeleteAll", pl_delete_all},
      {"TracksMax", [](const Config&, const SoapArgs&, Lock&) -> SoapArgs {
         return {{"Value", std::to_string(kPlaylistTracksMax)}};
       }},
      {"IdArray", pl_id_array},
      {"IdArrayChanged", pl_id_array_changed},
      {"ProtocolInfo", [](const Config& cfg, const SoapArgs&, Lock&) -> SoapArgs {
         return {{"Value", sink_protocol_info(cfg)}};
       }},
  };
  return table;
}

// These five actions can lead to playlist_play_track or resume the engine, so they need a working
// DAC.
bool starts_playback(const std::string& action) {
  return action == "Play" || action == "Next" || action == "Previous" || action == "SeekId" ||
         action == "SeekIndex";
}

}  // namespace

SoapArgs ohm_playlist_action(const Config& cfg, const std::string& action, const SoapArgs& args) {
  const auto& table = playlist_actions();
  auto it = table.find(action);
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  // Asked before the mutex is taken, so the check does not hold up other users of the playlist.
  if (starts_playback(action)) check_dac();
  Lock lock(playlist_state().mutex);
  // The lock is passed by reference so that a handler can release it early; if it does not, it is
  // released on return or when a fault is thrown.
  return it->second(cfg, args, lock);
}

// Starts the track with this id from its beginning and makes the playlist the engine's driver. An
// id that is not in the list is ignored.
void playlist_play_track(uint32_t id) {
  PlaylistState& s = playlist_state();
  NeighbourCalls& calls = neighbour_calls();
  const int i = playlist_index_of(id);
  if (i < 0) return;
  const PlaylistEntry e = s.entries[i];
  if (s.active && id == s.currentId) {
    // The playing track again: back to its start inside the decoded audio when it can.
    const int32_t state = calls.engine_status().state;
    // After a successful seek a paused engine still has to be told to play. The track count and
    // the queued track stay as they are. If the seek is not done, the code goes on to a full
    // start.
    if ((state == kStatePlaying || state == kStatePaused) && calls.engine_seek(kSeekBufferedOnly) == EngineCall::kDone) {
      if (state == kStatePaused) calls.engine_play();
      const TrackMetadata md = parse_didl_metadata(e.metadata, e.uri);
      log_openhome("playing playlist track " + std::to_string(id) + ": " + uri_for_log(e.uri) +
                   " (title=" + md.title + ")");
      return;
    }
  }
  const TrackMetadata md = remember_entry(e);
  update_player_state(player_state_store(), player_state_playlist_start(e.uri, entry_count(), i));
  s.currentId = id;
  // The engine's next track is cleared below, so nothing counts as queued; with the old id left
  // here, playlist_queue_next could think its choice was already with the engine.
  s.queuedId = 0;
  s.active = true;
  // Lets ohm_follow_engine go on to the next track when this one ends.
  s.userStop = false;
  ++s.trackCount;
  log_openhome("playing playlist track " + std::to_string(id) + ": " + uri_for_log(e.uri) + " (title=" +
               md.title + ")");
  // The old next track is dropped before the current one is replaced, so it cannot follow the new
  // track.
  calls.engine_set_next("", "", 0);
  calls.engine_set_current(e.uri, md.contentType, metadata_duration_ms(md));
  calls.engine_play();
  // Needs currentId and active as set above: it looks for the track after currentId and returns at
  // once when the playlist is inactive.
  playlist_queue_next();
  playlist_mark_dirty();
}

void playlist_queue_next() {
  PlaylistState& s = playlist_state();
  // While a plain AVTransport track plays, the engine's next track is not the playlist's to
  // change.
  if (!s.active) return;
  NeighbourCalls& calls = neighbour_calls();
  const uint32_t u = playlist_next_id(s.currentId);
  const int i = u == 0 ? -1 : playlist_index_of(u);
  if (i < 0) {
    if (s.queuedId != 0) calls.engine_set_next("", "", 0);
    s.queuedId = 0;
    update_player_state(player_state_store(), player_state_drop_next());
    return;
  }
  // The engine already holds this track. Sending it again would gain nothing, so callers may call
  // this after any change.
  if (u == s.queuedId) return;
  const PlaylistEntry& e = s.entries[i];
  const TrackMetadata md = remember_entry(e);
  update_player_state(player_state_store(), player_state_next_from_entry(e.uri));
  calls.engine_set_next(e.uri, md.contentType, metadata_duration_ms(md));
  s.queuedId = u;
  log_openhome("queued next: playlist track " + std::to_string(u) + " (" + std::to_string(i + 1) + " of " +
               std::to_string(entry_count()) + "): " + uri_for_log(e.uri));
}

void ohm_follow_engine(uint32_t flags) {
  PlaylistState& s = playlist_state();
  NeighbourCalls& calls = neighbour_calls();
  Lock lock(s.mutex);
  if (!s.active) {
    // The playlist is not driving the engine, so the advance belongs to the AVTransport side,
    // which is told without the mutex held.
    lock.unlock();
    if (flags & kChangeTrackAdvanced) avt_track_advanced();
    return;
  }
  const EngineStatus status = calls.engine_status();
  if (flags & kChangeTrackAdvanced) {
    // The engine reports a URI, not an id, and several entries may share one URI. The code below
    // works out which entry it means.
    const std::string uri = calls.engine_current_uri();
    const int n = entry_count();
    const int cur = playlist_index_of(s.currentId);
    const int q = s.queuedId == 0 ? -1 : playlist_index_of(s.queuedId);
    const bool still_on_current = cur >= 0 && s.entries[cur].uri == uri;
    int taken = -1;
    // The queued entry, unless the engine still has a next track queued while playing a
    // URI the current entry has too: then it has not left the current track.
    if (q >= 0 && s.entries[q].uri == uri && !(still_on_current && status.nextQueued == 1)) taken = q;
    // Without a match on the queued entry, the list is searched onwards from the current one,
    // going round once. With four entries and the current at index 1, the order is 2, 3, 0, so the
    // nearest following copy of a URI wins.
    for (int k = 1; taken < 0 && k <= n; ++k) {
      const int p = cur >= 0 ? (cur + k) % n : k % n;
      if (p != cur && s.entries[p].uri == uri) taken = p;
    }
    if (taken >= 0) {
      s.currentId = s.entries[taken].id;
      s.queuedId = 0;
      ++s.trackCount;
      log_openhome("now on playlist track " + std::to_string(s.currentId) + " (" + std::to_string(taken + 1) +
                   " of " + std::to_string(n) + ")");
      update_player_state(player_state_store(), player_state_playlist_track(uri, taken));
      // The queued track has become the current one, so the engine needs a new follower.
      playlist_queue_next();
      playlist_mark_dirty();
    } else if (!still_on_current) {
      log_openhome("the engine moved on to a track that is not in the playlist: " + uri_for_log(uri));
    }
  }
  // A stop that is neither a failure nor asked for means the track ran out with nothing queued.
  // After a failure the playlist stays where it is.
  if ((flags & kChangeEngineState) && status.state == kStateStopped && !status.failed && !s.userStop) {
    const uint32_t next = playlist_next_id(s.currentId);
    if (next != 0 && next != s.currentId) {
      log_openhome("track ended with nothing queued - starting playlist track " + std::to_string(next));
      playlist_play_track(next);
    } else {
      log_openhome("end of playlist");
      // Marks the end as final, so that later stopped events do not come through this branch
      // again.
      s.userStop = true;
    }
  }
}

// Takes the mutex itself, so the caller must not hold it. The entries stay; the playlist only lets
// go of the engine and forgets its current track.
void playlist_leave() {
  PlaylistState& s = playlist_state();
  Lock lock(s.mutex);
  if (!s.active) return;
  s.active = false;
  if (s.queuedId != 0) neighbour_calls().engine_set_next("", "", 0);
  s.queuedId = 0;
  s.currentId = 0;
  post_player_event(kChangeOpenHome);
}

void playlist_user_stop() {
  PlaylistState& s = playlist_state();
  Lock lock(s.mutex);
  // Keeps ohm_follow_engine from taking the coming stop for the end of a track.
  s.userStop = true;
}

std::string ohm_id_array() {
  std::string bytes;
  bytes.reserve(playlist_state().entries.size() * 4);
  for (const auto& e : playlist_state().entries) {
    // Each id becomes four bytes, highest first. Id 258 gives 00 00 01 02, which encodes to
    // "AAABAg==".
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((e.id >> shift) & 0xFF);
  }
  return base64_encode(bytes);
}

const char* ohm_transport_state_name(int32_t state) {
  switch (state) {
    case kStateBuffering: return "Buffering";
    case kStatePlaying: return "Playing";
    case kStatePaused: return "Paused";
    // The stopped state and any state without a name here both read as "Stopped".
    default: return "Stopped";
  }
}

std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise widen
    // to a negative number and overwrite the bits of its neighbours.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (two ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A missing argument and an empty one look the same to the handlers, so a handler that needs a
// value has to refuse the empty text, as pl_insert does for Uri.
std::string arg_or_empty(const SoapArgs& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

bool parse_soap_bool(const std::string& text) {
  const std::string lower = ascii_lower(text);
  // Anything else, the empty text included, is false and raises no fault.
  return lower == "1" || lower == "true" || lower == "yes";
}
