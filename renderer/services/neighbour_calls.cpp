/*
 * Fills one process-wide table of functions through which the services reach the engine and their
 * neighbours. Engine calls are wrapped so that their differing return codes come out as one
 * EngineCall value. Members owned by higher layers start as harmless defaults and are replaced by
 * the bound function, which is kept so that a reset applies it again.
 */
#include "renderer/services/neighbour_calls.h"

#include <utility>
#include <vector>

#include "renderer/engine/engine_client.h"
#include "renderer/services/openhome_playlist.h"

namespace {

// What the floors above bound, applied again on every reset.
std::function<void(NeighbourCalls&)> g_bind_above;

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
  c.engine_play = [] { return play_pause_call(engine_play()); };
  c.engine_pause = [] { return play_pause_call(engine_pause()); };
  c.engine_stop = [] { return stop_call(engine_stop()); };
  c.engine_next = [] { return next_call(engine_next()); };
  c.engine_seek = [](uint32_t ms) { return seek_call(engine_seek(ms)); };
  c.engine_current_uri = [] {
    char buffer[2048];
    engine_current_uri(buffer, sizeof buffer);
    return std::string(buffer);
  };
  c.engine_set_volume = [](int32_t volume) { engine_set_volume(volume); };
  c.engine_set_mute = [](uint32_t mute) { engine_set_mute(mute); };
  c.ohm_follow_engine = ohm_follow_engine;
  c.playlist_leave = playlist_leave;
  c.playlist_user_stop = playlist_user_stop;
  // Until the floors above bind theirs: no DAC watch, GENA, SSDP or setup site.
  c.dac_error_text = [] { return std::string(); };
  c.dac_problem = [] { return false; };
  c.renderer_display_name = [](const std::string& name) { return name; };
  c.gena_post_event = [](const Config&, int) {};
  c.gena_wait_idle = [](int) { return 0; };
  c.ssdp_set_playing = [](bool) {};
  c.setup_play_state = [](int32_t) {};
  c.setup_events_wake = [] {};
  // Runs last so that what it binds replaces the defaults set before it.
  if (g_bind_above) g_bind_above(c);
  return c;
}

}  // namespace

EngineCall play_pause_call(int32_t code) {
  if (code == 0) return EngineCall::kDone;
  return code == -1 ? EngineCall::kNoAnswer : EngineCall::kRefused;
}

// Zero means failure here, the reverse of play and pause.
EngineCall stop_call(int32_t code) { return code == 0 ? EngineCall::kNoAnswer : EngineCall::kDone; }

// Zero covers both an empty queue and a missing answer, so callers see kRefused for either.
EngineCall next_call(int32_t code) { return code == 0 ? EngineCall::kRefused : EngineCall::kDone; }

EngineCall seek_call(int32_t code) {
  switch (code) {
    case 0:
      return EngineCall::kDone;
    case -2:
      return EngineCall::kNoAnswer;
    case -3:
      return EngineCall::kOutOfRange;
    default:
      return EngineCall::kRefused;
  }
}

// Built on first use and returned by reference, so a replaced member is seen by later callers.
NeighbourCalls& neighbour_calls() {
  static NeighbourCalls calls = real_calls();
  return calls;
}

void reset_neighbour_calls() { neighbour_calls() = real_calls(); }

void bind_neighbour_calls_above(std::function<void(NeighbourCalls&)> bind) {
  // Must be stored before the reset, which reads it through real_calls. If the table was not built
  // yet, the function runs twice, once for building and once for the reset, so it has to bear
  // repetition.
  g_bind_above = std::move(bind);
  reset_neighbour_calls();
}
