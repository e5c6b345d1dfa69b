#pragma once
#include <cstdint>

#include "renderer/base/config.h"

// Change bits handed to the engine-events thread.
using PlayerChange = uint32_t;
inline constexpr PlayerChange kChangeEngineState = 0x1;   // engine state or failure changed
inline constexpr PlayerChange kChangeTrackAdvanced = 0x2; // engine moved on to the queued track
inline constexpr PlayerChange kChangeAction = 0x100;      // an action changed what subscribers see
inline constexpr PlayerChange kChangeUri = 0x200;         // the transport or next URI was set
inline constexpr PlayerChange kChangeOpenHome = 0x400;    // only the OpenHome services show it

// Publishes the settings for the events side and starts the engine-events thread.
void start_player_events(const Config& cfg);
// Hands change bits to the engine-events thread; any thread may call it.
void post_player_event(uint32_t bits);
// The published settings copy.
Config published_config();
// A final event pass for every subscribed service, then a bounded wait for the NOTIFY
// messages; returns the number of subscriptions still busy.
int notify_all_and_wait(int milliseconds);
// The thread body; never returns.
void player_events_thread(Config cfg);

namespace playerevents {

// While any Hold lives the events thread delivers nothing, so a control point gets an
// action's answer before the events the action caused.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace playerevents

// One turn of the events thread after the pending bits were taken: transport
// bookkeeping, status, SSDP playing flag, log, setup page and update hooks, GENA pass.
// Returns the engine's state.
int32_t player_events_turn(const Config& cfg, uint32_t flags);
// The once-a-second turn while playing: a pass for the OpenHome Time service alone.
// Returns whether the engine still plays.
bool player_events_time_tick(const Config& cfg);
// Which services a pass is for: bit 0 the UPnP services, bit 1 the OpenHome services,
// bit 2 the OpenHome Time service alone.
int player_event_mask(uint32_t flags, int32_t state, bool openhome);
// Waits until bits are pending and no hold is alive, then takes them; false when
// `timeout_ms` (negative: no limit) passed first.
bool player_events_take(uint32_t& flags, int timeout_ms);
