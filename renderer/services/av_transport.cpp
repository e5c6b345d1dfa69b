/*
 * Answers the UPnP AVTransport actions. avtransport_dispatch parses the SOAP body, finds the
 * action's handler in a table and runs it; the handler returns the reply's arguments or throws a
 * SoapFault with the error code. Handlers that change something drive the engine through
 * neighbour_calls() and record URIs and metadata in the player state store, so this code keeps no
 * playback state itself. The setters update the store first, then the engine, and post the event
 * last, so that a listener finds the new track. The Get actions and avt_state_snapshot join the
 * stored track with the engine's live status.
 */
#include "renderer/services/av_transport.h"

#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "renderer/services/didl_lite.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/services/player_events.h"
#include "renderer/services/player_state.h"
#include "shared/ini/ini_text.h"
#include "shared/log/process_log.h"
#include "shared/xml/xml_text.h"

namespace {

using Args = std::map<std::string, std::string>;
using Handler = std::function<SoapArgs(const Config&, const Args&)>;

// Seek within the audio the engine already holds; never reopen the stream.
constexpr uint32_t kSeekInBufferOnly = 0x80000000u;
// Positions from here on would collide with the in-buffer flag.
constexpr double kMaxSeekMs = 2147483647.0;
// The largest signed 32-bit value, sent for both counters because no count is kept.
constexpr const char* kMaxCount = "2147483647";
constexpr const char* kTransitionNotAvailable = "Transition not available";
constexpr const char* kIllegalSeekTarget = "Illegal seek target";
constexpr const char* kSeekModeNotSupported = "Seek mode not supported";

void avt_log(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "av-transport", text);
}

// The fallback is for a missing argument only. One that is present but empty comes back empty, so
// an empty Unit is not taken as REL_TIME.
std::string arg_or(const Args& args, const char* name, const std::string& fallback) {
  auto it = args.find(name);
  return it == args.end() ? fallback : it->second;
}

void check_uri(const std::string& uri, const char* what) {
  if (!uri_is_acceptable(uri)) {
    throw SoapFault(std::string("Invalid ") + what, 402);
  }
}

// The fault carries the DAC's own error text, so the control point can show the cause.
void check_dac() {
  std::string problem = neighbour_calls().dac_error_text();
  if (!problem.empty()) throw SoapFault(problem, 701);
}

// A positive duration from the metadata wins; otherwise the engine's milliseconds are converted,
// for example 215000 to 215.0 seconds.
double track_duration_s(const std::optional<TrackMetadata>& md, const EngineStatus& status) {
  if (md && md->hasDuration && md->duration > 0) return md->duration;
  return status.duration / 1000.0;
}

std::string track_line(const std::string& prefix, const std::string& uri, const TrackMetadata& md) {
  return prefix + uri_for_log(uri) + " (title=" + md.title + ", type=" + md.contentType + ")";
}

SoapArgs avt_set_uri(const Config& cfg, const Args& args) {
  const std::string uri = arg_or(args, "CurrentURI", "");
  if (uri.empty()) throw SoapFault("Missing CurrentURI", 402);
  // Both checks come before any change, so a refused URI leaves the playlist, the store and the
  // engine as they were.
  check_uri(uri, "CurrentURI");
  check_dac();
  NeighbourCalls& calls = neighbour_calls();
  if (cfg.openHome) calls.playlist_leave();
  const TrackMetadata md = parse_didl_metadata(arg_or(args, "CurrentURIMetaData", ""), uri);
  PlayerStateStore& store = player_state_store();
  // Has to be read before the store is updated below, or the new URI would be compared with
  // itself.
  const std::string previous = player_state_copy(store).currentUri;
  bool same = false;
  if (!previous.empty()) {
    if (previous == uri) {
      same = true;
    } else if (split_uri_query(previous) == split_uri_query(uri) && !md.title.empty()) {
      auto stored = track_metadata_for(store, previous);
      same = md.title == (stored ? stored->title : std::string());
    }
  }
  if (same) {
    // When the same track is sent again while it plays or is paused, it goes back to its start in
    // the audio already held. The flag is passed with position 0. If the engine can't do that, the
    // code falls through to a full start.
    const int32_t state = calls.engine_status().state;
    if ((state == kStatePlaying || state == kStatePaused) &&
        calls.engine_seek(kSeekInBufferOnly) == EngineCall::kDone) {
      remember_track_metadata(store, uri, md);
      update_player_state(store, player_state_set_current(uri));
      avt_log(track_line("SetAVTransportURI: ", uri, md));
      post_player_event(kChangeUri);
      return {};
    }
  }
  // Metadata goes in before the URI becomes current, so whoever reads the new current URI also
  // finds its title and duration.
  remember_track_metadata(store, uri, md);
  avt_log(track_line("SetAVTransportURI: ", uri, md));
  update_player_state(store, player_state_start_track(uri));
  calls.engine_set_current(uri, md.contentType, metadata_duration_ms(md));
  post_player_event(kChangeUri);
  return {};
}

SoapArgs avt_set_next_uri(const Config&, const Args& args) {
  const std::string next = arg_or(args, "NextURI", "");
  NeighbourCalls& calls = neighbour_calls();
  PlayerStateStore& store = player_state_store();
  // A missing or empty NextURI is a request to clear the queued track, not an error. The engine
  // gets the empty URI too, so it does not move on to a track the store has forgotten.
  if (next.empty()) {
    avt_log("SetNextAVTransportURI: cleared");
    update_player_state(store, player_state_clear_next());
    calls.engine_set_next("", "", 0);
    post_player_event(kChangeUri);
    return {};
  }
  check_uri(next, "NextURI");
  const TrackMetadata md = parse_didl_metadata(arg_or(args, "NextURIMetaData", ""), next);
  remember_track_metadata(store, next, md);
  avt_log(track_line("SetNextAVTransportURI (gapless queue): ", next, md));
  update_player_state(store, player_state_set_next(next));
  calls.engine_set_next(next, md.contentType, metadata_duration_ms(md));
  post_player_event(kChangeUri);
  return {};
}

SoapArgs avt_play(const Config&, const Args&) {
  check_dac();
  if (neighbour_calls().engine_play() != EngineCall::kDone) throw SoapFault(kTransitionNotAvailable, 701);
  return {};
}

SoapArgs avt_pause(const Config&, const Args&) {
  if (neighbour_calls().engine_pause() != EngineCall::kDone) throw SoapFault(kTransitionNotAvailable, 701);
  return {};
}

// The playlist hears of the stop before the engine does. No result is looked at, so Stop succeeds
// even when nothing is playing.
SoapArgs avt_stop(const Config& cfg, const Args&) {
  NeighbourCalls& calls = neighbour_calls();
  if (cfg.openHome) calls.playlist_user_stop();
  calls.engine_stop();
  return {};
}

SoapArgs avt_next(const Config&, const Args&) {
  if (neighbour_calls().engine_next() != EngineCall::kDone) throw SoapFault(kTransitionNotAvailable, 701);
  // The store has to follow the engine to the new track before the event goes out, or listeners
  // would read the old one.
  avt_track_advanced();
  post_player_event(kChangeAction);
  return {};
}

// Stops the engine and starts it again; it does not choose an earlier track. When already stopped
// it does nothing and still reports success.
SoapArgs avt_previous(const Config&, const Args&) {
  NeighbourCalls& calls = neighbour_calls();
  if (calls.engine_status().state != kStateStopped) {
    calls.engine_stop();
    calls.engine_play();
  }
  return {};
}

// The fraction after the seconds: ".n/d" or a decimal fraction; 0 when there is none.
double seek_fraction(const char* rest) {
  if (*rest != '.') return 0;
  unsigned num = 0, den = 0;
  // ".1/4" gives 0.25. Asking for num < den keeps the fraction below one and also rules out a zero
  // divisor. Text that fails this test is read as a decimal, so ".5" gives 0.5.
  if (std::strchr(rest, '/') && std::sscanf(rest + 1, "%u/%u", &num, &den) == 2 && num < den) {
    return static_cast<double>(num) / den;
  }
  return std::strtod(rest, nullptr);
}

// Turns the target into milliseconds and passes them to the engine. Bad targets are refused before
// the engine is asked.
SoapArgs avt_seek(const Config&, const Args& args) {
  const std::string unit = arg_or(args, "Unit", "REL_TIME");
  const std::string target = arg_or(args, "Target", "");
  uint32_t position = 0;
  if (unit == "TRACK_NR") {
    // There is only one track to address, so 1 is the only valid number; position stays 0, which
    // is its start.
    if (parse_lenient_int(target) != 1) throw SoapFault(kIllegalSeekTarget, 711);
  } else if (unit == "REL_TIME" || unit == "ABS_TIME") {
    unsigned h = 0, m = 0, s = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result, so three means
    // that all the numbers were found. Hours have no limit here; the check on the total covers
    // them.
    if (std::sscanf(target.c_str(), "%u:%u:%u%n", &h, &m, &s, &used) < 3 || m > 59 || s > 59) {
      throw SoapFault(kIllegalSeekTarget, 711);
    }
    const double fraction = seek_fraction(target.c_str() + used);
    // Computed in double so that a huge hour value cannot wrap; the added 0.5 rounds when the cast
    // cuts. "0:03:25.5" gives 205.5 s, then 205500.5, and so 205500 ms.
    const double ms = ((static_cast<double>(h) * 60 + m) * 60 + s + fraction) * 1000 + 0.5;
    // Written as a negation so that NaN is refused as well as values that are too large. Anything
    // that passes leaves the top bit clear, so a position cannot be mistaken for the in-buffer
    // flag. The limit is about 596 hours.
    if (!(ms < kMaxSeekMs)) throw SoapFault(kIllegalSeekTarget, 711);
    position = static_cast<uint32_t>(ms);
  } else {
    throw SoapFault(kSeekModeNotSupported, 710);
  }
  avt_log("Seek " + unit + " " + target);
  switch (neighbour_calls().engine_seek(position)) {
    case EngineCall::kDone:
      return {};
    case EngineCall::kOutOfRange:
      throw SoapFault(kIllegalSeekTarget, 711);
    case EngineCall::kNoAnswer:
      throw SoapFault(kTransitionNotAvailable, 701);
    // Leaves the switch for the fault below: a refusal is reported as an unsupported mode, while a
    // missing answer becomes a failed transition.
    case EngineCall::kRefused:
      break;
  }
  throw SoapFault(kSeekModeNotSupported, 710);
}

SoapArgs avt_get_transport_info(const Config&, const Args&) {
  // Taken once, so that the state and the error flag describe the same moment.
  const EngineStatus status = neighbour_calls().engine_status();
  return {{"CurrentTransportState", transport_state_name(status.state)},
          {"CurrentTransportStatus", status.failed ? "ERROR_OCCURRED" : "OK"},
          {"CurrentSpeed", "1"}};
}

SoapArgs avt_get_position_info(const Config&, const Args&) {
  PlayerStateStore& store = player_state_store();
  const PlayerState state = player_state_copy(store);
  const auto md = track_metadata_for(store, state.currentUri);
  const EngineStatus status = neighbour_calls().engine_status();
  // One text serves both times, because with a single track the relative and the absolute position
  // are the same.
  const std::string position = format_hms(status.position / 1000.0);
  return {{"Track", std::to_string(state.currentTrack)},
          {"TrackDuration", format_hms(track_duration_s(md, status))},
          {"TrackMetaData", didl_item_xml(md)},
          {"TrackURI", state.currentUri},
          {"RelTime", position},
          {"AbsTime", position},
          {"RelCount", kMaxCount},
          {"AbsCount", kMaxCount}};
}

SoapArgs avt_get_media_info(const Config&, const Args&) {
  PlayerStateStore& store = player_state_store();
  const PlayerState state = player_state_copy(store);
  const auto md = track_metadata_for(store, state.currentUri);
  const EngineStatus status = neighbour_calls().engine_status();
  // A length that isn't known sends plain zeros and does not go through format_hms. In the reply,
  // the next track's metadata is left empty when no next URI is set, so no item is made up for it.
  const double duration = track_duration_s(md, status);
  return {{"NrTracks", std::to_string(state.numberOfTracks)},
          {"MediaDuration", duration > 0 ? format_hms(duration) : "00:00:00"},
          {"CurrentURI", state.currentUri},
          {"CurrentURIMetaData", didl_item_xml(md)},
          {"NextURI", state.nextUri},
          {"NextURIMetaData",
           state.nextUri.empty() ? std::string() : didl_item_xml(track_metadata_for(store, state.nextUri))},
          {"PlayMedium", "NETWORK"},
          {"RecordMedium", "NOT_IMPLEMENTED"},
          {"WriteStatus", "NOT_IMPLEMENTED"}};
}

SoapArgs avt_get_device_capabilities(const Config&, const Args&) {
  return {{"PlayMedia", "NETWORK"}, {"RecMedia", "NOT_IMPLEMENTED"},
          {"RecQualityModes", "NOT_IMPLEMENTED"}};
}

SoapArgs avt_get_transport_settings(const Config&, const Args&) {
  return {{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}};
}

// The list is the same in every state. Whether an action works right now shows only when it is
// called and perhaps refused.
SoapArgs avt_get_current_transport_actions(const Config&, const Args&) {
  return {{"Actions", "Play,Stop,Pause,Seek,Next,Previous"}};
}

const std::map<std::string, Handler>& avt_action_table() {
  // Built on the first call and then reused. A new action needs an entry here to be reachable.
  static const std::map<std::string, Handler> table = {
      {"SetAVTransportURI", avt_set_uri},
      {"SetNextAVTransportURI", avt_set_next_uri},
      {"Play", avt_play},
      {"Pause", avt_pause},
      {"Stop", avt_stop},
      {"Seek", avt_seek},
      {"Next", avt_next},
      {"Previous", avt_previous},
      {"GetTransportInfo", avt_get_transport_info},
      {"GetPositionInfo", avt_get_position_info},
      {"GetMediaInfo", avt_get_media_info},
      {"GetDeviceCapabilities", avt_get_device_capabilities},
      {"GetTransportSettings", avt_get_transport_settings},
      {"GetCurrentTransportActions", avt_get_current_transport_actions},
  };
  return table;
}

}  // namespace

// Any state not listed is reported as stopped, so a new engine state needs a case of its own.
const char* transport_state_name(int32_t state) {
  switch (state) {
    case kStateBuffering: return "TRANSITIONING";
    case kStatePlaying: return "PLAYING";
    case kStatePaused: return "PAUSED_PLAYBACK";
    default: return "STOPPED";
  }
}

SoapArgs avtransport_dispatch(const Config& cfg, const std::string& action, const std::string& body) {
  const Args args = parse_soap_args(body);
  // Accepted without effect, whatever the mode; avt_get_transport_settings goes on reporting
  // NORMAL.
  if (action == "SetPlayMode") return {};
  const auto& table = avt_action_table();
  auto it = table.find(action);
  // The names are compared exactly, including upper and lower case.
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  return it->second(cfg, args);
}

// Brings the store in line with the track the engine is on now, whatever caused the move. An empty
// URI means there is nothing to follow, so the stored track stays.
void avt_track_advanced() {
  const std::string uri = neighbour_calls().engine_current_uri();
  if (uri.empty()) return;
  bool changed = false;
  update_player_state(player_state_store(), player_state_advance(uri, changed));
  if (changed) avt_log("now playing " + uri_for_log(uri));
}

// Gives the full set of state values at once, from one copy of the store and one engine status, so
// that they fit together. Track and media share one duration, as the two positions share one time.
std::map<std::string, std::string> avt_state_snapshot() {
  PlayerStateStore& store = player_state_store();
  const PlayerState state = player_state_copy(store);
  const auto md = track_metadata_for(store, state.currentUri);
  const EngineStatus status = neighbour_calls().engine_status();
  const std::string duration = format_hms(track_duration_s(md, status));
  const std::string position = format_hms(status.position / 1000.0);
  return {{"TransportState", transport_state_name(status.state)},
          {"AVTransportURI", state.currentUri},
          {"CurrentTrackURI", state.currentUri},
          {"CurrentTrackMetaData", didl_item_xml(md)},
          {"CurrentTrackDuration", duration},
          {"CurrentMediaDuration", duration},
          {"RelativeTimePosition", position},
          {"AbsoluteTimePosition", position},
          {"NumberOfTracks", std::to_string(state.numberOfTracks)},
          {"CurrentTrack", std::to_string(state.currentTrack)}};
}
