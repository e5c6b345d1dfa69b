#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "renderer/engine/pipe_protocol.h"
#include "renderer/base/config.h"

// The calls the transport services and the events thread make into the engine client,
// the DAC watch, GENA, SSDP, the setup site and the OpenHome playlist, gathered in one
// place so that tests can stand in for them.

// What a transport request to the engine came to, the same for every call below.
enum class EngineCall {
  kDone,
  kRefused,     // the engine answered no (nothing queued, a seek it cannot make)
  kNoAnswer,    // the request failed
  kOutOfRange,  // a seek target past the track's end
};
// The engine client's own codes, read in one place: play and pause answer 0, or -1 when the
// request failed; stop answers 0 when it failed; next answers 0 when nothing was queued or
// no answer came; seek answers 0, -2 when the request failed, -3 for a target past the end.
EngineCall play_pause_call(int32_t code);
EngineCall stop_call(int32_t code);
EngineCall next_call(int32_t code);
EngineCall seek_call(int32_t code);

// The engine and playlist members are bound in neighbour_calls.cpp (real_calls) to the
// function named beside each. The DAC watch, GENA, SSDP and the setup site stand above the
// services: the host binds their members at start-up (bind_neighbour_calls_above, from
// renderer/host/upward_calls.cpp); until then the DAC counts as there, the name carries no
// suffix and nothing is evented, announced or shown.
struct NeighbourCalls {
  std::function<EngineStatus()> engine_status;  // engine_status (engine_client)
  // engine_set_current / engine_set_next (engine_client), which send messages 1 and 2
  std::function<void(const std::string& uri, const std::string& type, uint32_t ms)> engine_set_current;
  std::function<void(const std::string& uri, const std::string& type, uint32_t ms)> engine_set_next;
  // engine_play, engine_pause, engine_stop, engine_next, engine_seek (engine_client), their
  // codes read by play_pause_call, stop_call, next_call and seek_call
  std::function<EngineCall()> engine_play;
  std::function<EngineCall()> engine_pause;
  std::function<EngineCall()> engine_stop;
  std::function<EngineCall()> engine_next;
  std::function<EngineCall(uint32_t ms)> engine_seek;
  std::function<std::string()> engine_current_uri;  // engine_current_uri (engine_client)
  std::function<void(int32_t volume)> engine_set_volume;  // engine_set_volume (engine_client)
  std::function<void(uint32_t mute)> engine_set_mute;     // engine_set_mute (engine_client)
  // Empty when playing is possible, else the text a control point is refused with
  // (dac_error_text, dac_watch).
  std::function<std::string()> dac_error_text;
  // The DAC is missing or needs setting up (the OpenHome Standby value; dac_problem).
  std::function<bool()> dac_problem;
  // The renderer's name with the suffix of the DAC state (renderer_display_name).
  std::function<std::string(const std::string& name)> renderer_display_name;
  // One GENA pass: bit 0 the UPnP services, bit 1 the OpenHome services
  // (renderer_gena_post_event; renderer_gena_wait_idle for the wait).
  std::function<void(const Config& cfg, int mask)> gena_post_event;
  std::function<int(int ms)> gena_wait_idle;
  // The playing flag SSDP announces (renderer_ssdp_set_playing).
  std::function<void(bool playing)> ssdp_set_playing;
  // The setup site's part of an events turn: the update check's play state
  // (update_on_play_state) and a wake-up of the open event streams (notify_setup_events).
  std::function<void(int32_t state)> setup_play_state;
  std::function<void()> setup_events_wake;
  // ohm_follow_engine, playlist_leave, playlist_user_stop (openhome_playlist).
  std::function<void(uint32_t flags)> ohm_follow_engine;  // empty: no OpenHome playlist
  std::function<void()> playlist_leave;
  std::function<void()> playlist_user_stop;
};

// The process-wide set; tests replace members and restore them with reset, which keeps
// what was bound from above.
NeighbourCalls& neighbour_calls();
void reset_neighbour_calls();
// Binds the members of the floors above; called once, before any thread starts.
void bind_neighbour_calls_above(std::function<void(NeighbourCalls&)> bind);
