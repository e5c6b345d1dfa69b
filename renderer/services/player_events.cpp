#include "renderer/services/player_events.h"

#include <mutex>

// The engine-events thread comes with the control services; until then only the
// published settings are kept.
namespace {
std::mutex g_mutex;
Config g_published;
uint32_t g_pending = 0;
}  // namespace

void start_player_events(const Config& cfg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_published = cfg;
}

void post_player_event(uint32_t bits) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pending |= bits;
}

Config published_config() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_published;
}
