#include "renderer/services/neighbour_calls.h"

#include <vector>

#include "platform/audio_endpoints/audio_endpoints.h"
#include "renderer/engine/engine_client.h"
#include "renderer/services/openhome_playlist.h"
#include "renderer/upnp/gena_notify.h"

namespace {

constexpr const char* kNeedSetup = "Need to setup DAC";
constexpr const char* kNotConnected = "DAC not connected";

// Windows-style duplicate numbering, "Speakers (2- USB DAC)", compares as "Speakers (USB DAC)".
std::string normal_device_name(const std::string& name) {
  size_t open = name.find('(');
  if (open == std::string::npos) return name;
  size_t p = open + 1;
  size_t digits = p;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == p || name.compare(digits, 2, "- ") != 0) return name;
  return name.substr(0, p) + name.substr(digits + 2);
}

bool device_connected(const std::string& device) {
  std::vector<platform::audio::EndpointPtr> endpoints;
  platform::audio::audio_system().enumerate_active(endpoints);
  const std::string wanted = normal_device_name(device);
  for (const auto& e : endpoints) {
    std::string name;
    if (!e || !e->friendly_name(name)) continue;
    if (name == device || normal_device_name(name) == wanted) return true;
  }
  return false;
}

// Whether a control point may start playback, and the refusal text when not.
std::string engine_dac_error_text() {
  const std::string device = normalize_dac_key(engine_device_name());
  if (device == "default") return kNeedSetup;
  if (!device_connected(device)) return kNotConnected;
  if (engine_device_ready()) return {};
  return kNeedSetup;
}

EngineStatus engine_status_copy() {
  EngineStatus st;
  engine_status(st);
  return st;
}

NeighbourCalls real_calls() {
  NeighbourCalls c;
  c.engine_status = engine_status_copy;
  c.engine_set_current = [](const std::string& uri, const std::string& type, uint32_t ms) {
    engine_set_current(uri.c_str(), type.c_str(), ms);
  };
  c.engine_set_next = [](const std::string& uri, const std::string& type, uint32_t ms) {
    engine_set_next(uri.c_str(), type.c_str(), ms);
  };
  c.engine_play = [] { return static_cast<int32_t>(engine_play()); };
  c.engine_pause = [] { return static_cast<int32_t>(engine_pause()); };
  c.engine_stop = [] { return static_cast<int32_t>(engine_stop()); };
  c.engine_next = [] { return static_cast<int32_t>(engine_next()); };
  c.engine_seek = [](uint32_t ms) { return static_cast<int32_t>(engine_seek(ms)); };
  c.engine_current_uri = [] {
    char buffer[2048];
    engine_current_uri(buffer, sizeof buffer);
    return std::string(buffer);
  };
  c.engine_set_volume = [](int32_t volume) { engine_set_volume(volume); };
  c.engine_set_mute = [](uint32_t mute) { engine_set_mute(mute); };
  c.dac_error_text = engine_dac_error_text;
  // The DAC watch binds these once it follows the DAC; until then the DAC counts as
  // there and the name carries no suffix.
  c.dac_problem = [] { return false; };
  c.renderer_display_name = [](const std::string& name) { return name; };
  c.gena_post_event = [](const Config& cfg, int mask) {
    renderer_gena_post_event(cfg, static_cast<uint32_t>(mask));
  };
  c.gena_wait_idle = [](int ms) { return renderer_gena_wait_idle(ms); };
  c.ohm_follow_engine = ohm_follow_engine;
  c.playlist_leave = playlist_leave;
  c.playlist_user_stop = playlist_user_stop;
  return c;
}

}  // namespace

NeighbourCalls& neighbour_calls() {
  static NeighbourCalls calls = real_calls();
  return calls;
}

void reset_neighbour_calls() { neighbour_calls() = real_calls(); }
