#include "renderer/services/neighbour_calls.h"

namespace {

// Bindings for neighbours that are not in the build yet answer as an absent engine
// does: stopped, every request refused.
NeighbourCalls real_calls() {
  NeighbourCalls c;
  c.engine_status = [] { return TransportStatus{}; };
  c.engine_set_current = [](const std::string&, const std::string&, uint32_t) {};
  c.engine_set_next = [](const std::string&, const std::string&, uint32_t) {};
  c.engine_play = [] { return int32_t{-1}; };
  c.engine_pause = [] { return int32_t{-1}; };
  c.engine_stop = [] { return int32_t{0}; };
  c.engine_next = [] { return int32_t{0}; };
  c.engine_seek = [](uint32_t) { return int32_t{-2}; };
  c.engine_current_uri = [] { return std::string(); };
  c.dac_error_text = [] { return std::string(); };
  c.gena_post_event = [](const Config&, int) {};
  c.gena_wait_idle = [](int) { return 0; };
  c.ohm_follow_engine = [](uint32_t) {};
  c.playlist_leave = [] {};
  c.playlist_user_stop = [] {};
  return c;
}

}  // namespace

NeighbourCalls& neighbour_calls() {
  static NeighbourCalls calls = real_calls();
  return calls;
}

void reset_neighbour_calls() { neighbour_calls() = real_calls(); }
