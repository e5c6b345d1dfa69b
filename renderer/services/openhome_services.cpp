/*
 * Answers the Product, Info, Time and Volume actions and works out the evented values of all five
 * services. openhome_dispatch parses the request body and hands the arguments to the service's
 * handler; Playlist requests go on to ohm_playlist_action. ohm_evented_values turns the engine
 * status and playlist state into a map from variable names to texts, and the larger queries pick
 * their arguments out of it with select_values, so those answers agree with the events. The
 * playlist mutex is not recursive, so a function that locks it must not be called while it is
 * held.
 */
#include "renderer/services/openhome_services.h"

#include <cstring>
#include <mutex>

#include "renderer/engine/pipe_protocol.h"
#include "renderer/services/device_description.h"
#include "renderer/services/didl_lite.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/services/openhome_playlist.h"
#include "renderer/services/player_events.h"
#include "renderer/services/player_state.h"
#include "renderer/services/playlist_state.h"
#include "shared/ini/ini_text.h"
#include "shared/xml/xml_text.h"

namespace {

constexpr const char* kInvalidAction = "Invalid Action";
constexpr const char* kManufacturer = "Orvane Audio";
constexpr const char* kSourceName = "Playlist";
// Describes the same single source as the Source, SourceCount and SourceIndex answers; a second
// source would have to be added in all of them.
constexpr const char* kSourceXml =
    "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type><Visible>true</Visible></Source></SourceList>";
constexpr const char* kAttributes = "Info Time Volume";
// The upper end for volumes sent to the engine. The volume limits reported to clients are written
// out as "100" in two places and have to change with it.
constexpr int32_t kVolumeMax = 100;

const char* true_false(bool value) { return value ? "true" : "false"; }

std::string codec_of(const EngineStatus& status) {
  // The length is bounded by the size of the field, so a name that fills it without a closing zero
  // byte is still read correctly.
  return std::string(status.codec, strnlen(status.codec, sizeof status.codec));
}

bool is_lossless(const std::string& codec) {
  // An empty name counts as not lossless, and a name outside the three listed counts as lossless.
  // Another lossy codec therefore has to be added here.
  return !codec.empty() && codec != "MP3" && codec != "AAC" && codec != "Ogg Vorbis";
}

// The input is 64 bits wide so that a step beyond the range of int32_t is still clamped correctly:
// -5 becomes 0 and 250 becomes 100.
int32_t clamp_volume(int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v > kVolumeMax ? kVolumeMax : v); }

void set_volume(int64_t volume) {
  neighbour_calls().engine_set_volume(clamp_volume(volume));
  post_player_event(kChangeAction);
}

}  // namespace

// Each pair is the argument to return and the variable to take it from. A variable without a value
// still yields its argument, as empty text, so the reply keeps its full set of arguments.
SoapArgs select_values(const OhmValues& values,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  SoapArgs out;
  for (const auto& [arg, name] : pairs) {
    auto it = values.find(name);
    out[arg] = it == values.end() ? std::string() : it->second;
  }
  return out;
}

OhmTrack ohm_current_track() {
  {
    // The playlist entry is used while the playlist drives the engine and still holds the current
    // id. Its metadata is returned as the client supplied it.
    PlaylistState& s = playlist_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int i = playlist_index_of(s.currentId);
    if (s.active && i >= 0) return {s.entries[i].uri, s.entries[i].metadata};
  }
  PlayerStateStore& store = player_state_store();
  // Otherwise the URI comes from the player state and the metadata is written anew from what was
  // remembered for it. The playlist mutex is already released here.
  const std::string uri = player_state_copy(store).currentUri;
  if (uri.empty()) return {};
  return {uri, didl_item_xml(track_metadata_for(store, uri))};
}

OhmValues ohm_evented_values(const Config& cfg, const std::string& service) {
  // Unknown names are turned away before the engine is asked for its status.
  if (service != "Playlist" && service != "Info" && service != "Time" && service != "Volume" &&
      service != "Product") {
    return {};
  }
  NeighbourCalls& calls = neighbour_calls();
  // The engine first, with no lock held; the playlist mutex only briefly after it.
  const EngineStatus status = calls.engine_status();
  PlaylistState& s = playlist_state();
  if (service == "Playlist") {
    // Held across the whole map, as ohm_id_array needs the mutex and the id and the array should
    // come from the same moment.
    std::lock_guard<std::mutex> lock(s.mutex);
    return {{"TransportState", ohm_transport_state_name(status.state)},
            {"Repeat", true_false(s.repeat)},
            {"Shuffle", true_false(s.shuffle)},
            {"Id", std::to_string(s.currentId)},
            {"IdArray", ohm_id_array()},
            {"TracksMax", std::to_string(kPlaylistTracksMax)},
            {"ProtocolInfo", sink_protocol_info(cfg)}};
  }
  if (service == "Volume") {
    return {{"Volume", std::to_string(status.volume)},
            {"Mute", true_false(status.mute != 0)},
            {"Balance", "0"},
            {"Fade", "0"},
            {"VolumeLimit", "100"},
            {"VolumeMax", "100"},
            {"VolumeUnity", "100"},
            {"VolumeSteps", "100"},
            {"VolumeMilliDbPerStep", "500"},
            {"BalanceMax", "0"},
            {"FadeMax", "0"}};
  }
  if (service == "Product") {
    return {{"ManufacturerName", kManufacturer},
            {"ManufacturerInfo", ""},
            {"ManufacturerUrl", ""},
            {"ManufacturerImageUri", s.imageUri},
            {"ModelName", kRendererModelName},
            {"ModelInfo", kRendererModelDescription},
            {"ModelUrl", ""},
            {"ModelImageUri", s.imageUri},
            {"ProductRoom", calls.renderer_display_name(s.roomName)},
            {"ProductName", kRendererModelName},
            {"ProductInfo", ""},
            {"ProductUrl", ""},
            {"ProductImageUri", s.imageUri},
            {"Standby", true_false(calls.dac_problem())},
            {"SourceIndex", "0"},
            {"SourceCount", "1"},
            {"SourceXml", kSourceXml},
            {"Attributes", kAttributes}};
  }
  int32_t track_count;
  {
    // The count is copied and the mutex released at the end of this block, because
    // ohm_current_track below locks the same mutex and would otherwise wait for ever.
    std::lock_guard<std::mutex> lock(s.mutex);
    track_count = s.trackCount;
  }
  // Milliseconds become whole seconds, rounded down: 215900 gives 215.
  const std::string duration = std::to_string(status.duration / 1000);
  if (service == "Time") {
    return {{"TrackCount", std::to_string(track_count)},
            {"Duration", duration},
            {"Seconds", std::to_string(status.position / 1000)}};
  }
  const OhmTrack track = ohm_current_track();
  const std::string codec = codec_of(status);
  // The rate is worked out from sample size and sample rate with the fixed factor 2, not read from
  // the stream: 16 bits at 44100 give 1411200. The first factor is widened so that the product is
  // made in 64 bits.
  const uint64_t bit_rate = static_cast<uint64_t>(static_cast<uint32_t>(status.sourceBits)) *
                            static_cast<uint32_t>(status.rate) * 2;
  // DetailsCount repeats the track count, so it goes up with a new track and not when details
  // change within one.
  return {{"TrackCount", std::to_string(track_count)},
          {"DetailsCount", std::to_string(track_count)},
          {"MetatextCount", "0"},
          {"Uri", track.uri},
          {"Metadata", track.metadata},
          {"Duration", duration},
          {"BitRate", std::to_string(bit_rate)},
          {"BitDepth", std::to_string(status.sourceBits)},
          {"SampleRate", std::to_string(status.rate)},
          {"Lossless", true_false(is_lossless(codec))},
          {"CodecName", codec},
          {"Metatext", ""}};
}

SoapArgs ohm_product_action(const Config& cfg, const std::string& action, const SoapArgs& args) {
  // A lambda, so the engine status is read just for the actions that need it; the fixed answers
  // below do without.
  auto values = [&cfg] { return ohm_evented_values(cfg, "Product"); };
  if (action == "Manufacturer") {
    return select_values(values(), {{"Name", "ManufacturerName"}, {"Info", "ManufacturerInfo"},
                                    {"Url", "ManufacturerUrl"}, {"ImageUri", "ManufacturerImageUri"}});
  }
  if (action == "Model") {
    return select_values(values(), {{"Name", "ModelName"}, {"Info", "ModelInfo"}, {"Url", "ModelUrl"},
                                    {"ImageUri", "ModelImageUri"}});
  }
  if (action == "Product") {
    return select_values(values(), {{"Room", "ProductRoom"}, {"Name", "ProductName"}, {"Info", "ProductInfo"},
                                    {"Url", "ProductUrl"}, {"ImageUri", "ProductImageUri"}});
  }
  if (action == "Standby") return select_values(values(), {{"Value", "Standby"}});
  if (action == "SetStandby") return {};  // standby follows the DAC alone
  if (action == "SourceCount") return {{"Value", "1"}};
  if (action == "SourceXml") return {{"Value", kSourceXml}};
  if (action == "SourceIndex") return {{"Value", "0"}};
  if (action == "SetSourceIndex") {
    // There is one source, at index 0. Choosing it again succeeds without effect, and any other
    // index is a fault.
    if (parse_u32_prefix(arg_or_empty(args, "Value")) != 0) throw SoapFault("Source index out of range", 800);
    return {};
  }
  if (action == "SetSourceIndexByName") {
    // The name is compared exactly, so "playlist" in lower case is refused.
    if (arg_or_empty(args, "Value") != kSourceName) throw SoapFault("Source not found", 800);
    return {};
  }
  if (action == "Source") {
    if (parse_u32_prefix(arg_or_empty(args, "Index")) != 0) throw SoapFault("Source index out of range", 800);
    return {{"SystemName", kSourceName}, {"Type", kSourceName}, {"Name", kSourceName}, {"Visible", "true"}};
  }
  if (action == "Attributes") return {{"Value", kAttributes}};
  if (action == "SourceXmlChangeCount") return {{"Value", "0"}};
  throw SoapFault(kInvalidAction, 401);
}

SoapArgs ohm_info_action(const Config& cfg, const std::string& action, const SoapArgs&) {
  // Works because the arguments of these three queries have the same names as their variables;
  // each name is used for both halves of the pair.
  auto same_names = [&cfg](std::initializer_list<const char*> names) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* n : names) pairs.emplace_back(n, n);
    return select_values(ohm_evented_values(cfg, "Info"), pairs);
  };
  if (action == "Counters") return same_names({"TrackCount", "DetailsCount", "MetatextCount"});
  if (action == "Track") return same_names({"Uri", "Metadata"});
  if (action == "Details") {
    return same_names({"Duration", "BitRate", "BitDepth", "SampleRate", "Lossless", "CodecName"});
  }
  if (action == "Metatext") return {{"Value", ""}};
  throw SoapFault(kInvalidAction, 401);
}

SoapArgs ohm_volume_action(const Config&, const std::string& action, const SoapArgs& args) {
  NeighbourCalls& calls = neighbour_calls();
  // Read before the action is matched, so every action costs one status call, and VolumeInc and
  // VolumeDec step from the level just read.
  const EngineStatus status = calls.engine_status();
  if (action == "Characteristics") {
    return {{"VolumeMax", "100"}, {"VolumeUnity", "100"}, {"VolumeSteps", "100"},
            {"VolumeMilliDbPerStep", "500"}, {"BalanceMax", "0"}, {"FadeMax", "0"}};
  }
  if (action == "SetVolume") {
    set_volume(parse_lenient_int(arg_or_empty(args, "Value")));
    return {};
  }
  if (action == "VolumeInc") {
    // Widened before the step and clamped in set_volume: at 100 the sum 101 goes to the engine as
    // 100, so stepping up at the top is not a fault.
    set_volume(int64_t{status.volume} + 1);
    return {};
  }
  if (action == "VolumeDec") {
    set_volume(int64_t{status.volume} - 1);
    return {};
  }
  if (action == "Volume") return {{"Value", std::to_string(status.volume)}};
  if (action == "SetMute") {
    // A missing or unreadable Value counts as false and turns the sound back on.
    calls.engine_set_mute(parse_soap_bool(arg_or_empty(args, "Value")) ? 1 : 0);
    post_player_event(kChangeAction);
    return {};
  }
  if (action == "Mute") return {{"Value", true_false(status.mute != 0)}};
  if (action == "VolumeLimit") return {{"Value", "100"}};
  if (action == "Balance" || action == "Fade") return {{"Value", "0"}};
  if (action == "SetBalance" || action == "BalanceInc" || action == "BalanceDec" || action == "SetFade" ||
      action == "FadeInc" || action == "FadeDec") {
    return {};  // no balance or fade: accepted, nothing changes
  }
  throw SoapFault(kInvalidAction, 401);
}

SoapArgs openhome_dispatch(const Config& cfg, const std::string& service, const std::string& action,
                           const std::string& body) {
  // Parsed before the service is looked at, so each handler gets the same map of arguments.
  const SoapArgs args = parse_soap_args(body);
  // This handler locks the playlist mutex itself, so nothing may be locked here first.
  if (service == "Playlist") return ohm_playlist_action(cfg, action, args);
  if (service == "Product") return ohm_product_action(cfg, action, args);
  if (service == "Info") return ohm_info_action(cfg, action, args);
  if (service == "Volume") return ohm_volume_action(cfg, action, args);
  // Time has a single action, answered straight from the evented values. Another action of Time
  // ends in the same 401 fault as an unknown service.
  if (service == "Time" && action == "Time") {
    return select_values(ohm_evented_values(cfg, "Time"),
                         {{"TrackCount", "TrackCount"}, {"Duration", "Duration"}, {"Seconds", "Seconds"}});
  }
  throw SoapFault(kInvalidAction, 401);
}
