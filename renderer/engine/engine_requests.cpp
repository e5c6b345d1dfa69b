// Request operations standing in until the controller's own are built: they keep what
// they are told (tracks, volume, mute) and answer as an engine with nothing playing.
// Once the controller carries the operations, this file leaves the build.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "renderer/audio/output/probe_cache.h"
#include "renderer/engine/engine_local.h"
#include "renderer/engine/output_sink.h"

namespace {

struct Slot {
  bool in_use = false;
  std::string uri;
  std::string content_type;
  uint32_t duration_ms = 0;
};

std::mutex g_engine_lock;
Slot g_current, g_next;
int32_t g_volume = 100;
bool g_mute = false;

Slot make_slot(const std::string& uri, const std::string& type, uint32_t duration_ms) {
  return Slot{!uri.empty(), uri.substr(0, 2047), type.substr(0, 127), duration_ms};
}

}  // namespace

void engine_local_set_uri(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  g_current = make_slot(uri, content_type, duration_ms);
  g_next = Slot{};
}

void engine_local_set_next(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  g_next = make_slot(uri, content_type, duration_ms);
}

int engine_local_play() { return -1; }   // nothing can be loaded without the controller
int engine_local_pause() { return -1; }  // stopped
int engine_local_stop() { return 0; }
int engine_local_next() {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  if (!g_next.in_use) return 0;
  g_current = g_next;
  g_next = Slot{};
  return 1;
}
int engine_local_seek(uint32_t) { return -2; }  // stopped

void engine_local_set_volume(int32_t volume) {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  g_volume = std::clamp(volume, 0, 100);
  update_volume_gain();
}

void engine_local_set_mute(uint32_t mute) {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  g_mute = mute != 0;
  update_volume_gain();
}

void update_volume_gain() {
  int32_t gain = static_cast<int32_t>(volume_gain(g_volume, g_mute));
  sink_set_gain(gain, gain);
}

void engine_local_status(EngineStatus& st) {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  st = EngineStatus{};
  st.state = kStateStopped;
  st.duration = g_current.in_use ? static_cast<int32_t>(g_current.duration_ms) : 0;
  st.volume = g_volume;
  st.mute = g_mute ? 1 : 0;
  st.nextQueued = g_next.in_use ? 1 : 0;
  st.deviceReady = sink_device_ready() ? 1 : 0;
}

void engine_local_current_uri(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::lock_guard<std::mutex> lk(g_engine_lock);
  size_t n = g_current.in_use ? std::min(g_current.uri.size(), size - 1) : 0;
  std::memcpy(buffer, g_current.uri.data(), n);
  buffer[n] = 0;
}
