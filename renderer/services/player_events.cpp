/*
 * Carries changes from whichever thread makes them to the event subscribers through one background
 * thread. Posted bits are ORed into a single pending word, so several changes can end in one pass.
 * The thread sleeps until bits are pending and no hold is alive, takes them all, then runs a turn
 * that does the transport bookkeeping, reads the engine status and posts GENA events for the
 * services concerned. While the engine plays, the same wait gets a timeout, and its expiry brings
 * the Time pass.
 */
#include "renderer/services/player_events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "renderer/services/av_transport.h"
#include "renderer/services/neighbour_calls.h"
#include "shared/log/process_log.h"

namespace {

constexpr int kMaskUpnp = 1;
constexpr int kMaskOpenHome = 2;
constexpr int kMaskTime = 4;
// OpenHome control points draw their progress from Time's events: one a second.
constexpr int kTimeTickMs = 1000;

// The events mutex guards only the pending bits and the hold count.
std::mutex g_events_mutex;
std::condition_variable g_events_cv;
uint32_t g_pending = 0;
int32_t g_holds = 0;

std::mutex g_published_mutex;
Config g_published;

}  // namespace

namespace playerevents {

// Holds are counted, so overlapping actions each keep delivery back and only the last release
// opens it.
Hold::Hold() {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  ++g_holds;
}

Hold::~Hold() {
  {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    --g_holds;
  }
  // Notifies even when other holds remain, because the waiter tests the count again itself.
  g_events_cv.notify_one();
}

}  // namespace playerevents

void post_player_event(uint32_t bits) {
  {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_pending |= bits;
  }
  g_events_cv.notify_one();
}

bool player_events_take(uint32_t& flags, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_events_mutex);
  auto ready = [] { return g_pending != 0 && g_holds <= 0; };
  if (timeout_ms < 0) {
    g_events_cv.wait(lock, ready);
  } else if (!g_events_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  flags = g_pending;
  g_pending = 0;
  return true;
}

// With OpenHome on and the engine not buffering, kChangeUri alone gives 0, kChangeOpenHome alone
// gives 2 and kChangeAction gives 3. While buffering the result is 0 whatever the flags.
int player_event_mask(uint32_t flags, int32_t state, bool openhome) {
  int mask = 0;
  // A settled pause is a state like any other; only the moves between states stay unevented.
  if ((flags & ~(kChangeUri | kChangeOpenHome)) != 0 && state != kStateBuffering) {
    mask |= kMaskUpnp;
  }
  if (openhome && (flags & ~kChangeUri) != 0 && state != kStateBuffering) {
    mask |= kMaskOpenHome;
  }
  return mask;
}

int32_t player_events_turn(const Config& cfg, uint32_t flags) {
  NeighbourCalls& calls = neighbour_calls();
  // With OpenHome on and its hook set, the hook gets every turn's flags and avt_track_advanced is
  // not called from here.
  if (cfg.openHome && calls.ohm_follow_engine) {
    calls.ohm_follow_engine(flags);
  } else if (flags & kChangeTrackAdvanced) {
    avt_track_advanced();
  }
  const EngineStatus status = calls.engine_status();
  calls.ssdp_set_playing(status.state == kStateBuffering || status.state == kStatePlaying);
  if (flags & kChangeEngineState) {
    if (log_enabled()) {
      log_line(kLogInfo, "events",
               std::string("transport state: ") + transport_state_name(status.state) +
                   (status.failed ? " (error)" : ""));
    }
    calls.setup_play_state(status.state);
  }
  calls.setup_events_wake();
  const int mask = player_event_mask(flags, status.state, cfg.openHome);
  if (mask != 0) calls.gena_post_event(cfg, mask);
  return status.state;
}

bool player_events_time_tick(const Config& cfg) {
  NeighbourCalls& calls = neighbour_calls();
  const bool playing = calls.engine_status().state == kStatePlaying;
  if (!playing || !cfg.openHome) return playing;
  {
    // An action being answered keeps its events, this one included, until it is done.
    std::lock_guard<std::mutex> lock(g_events_mutex);
    if (g_holds > 0) return playing;
  }
  calls.gena_post_event(cfg, kMaskTime);
  return playing;
}

void player_events_thread(Config cfg) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  bool playing = false;
  uint64_t next_tick = 0;
  while (true) {
    uint32_t flags = 0;
    int timeout = -1;
    if (playing) {
      const uint64_t now = platform::monotonic_ms();
      // A tick already due gives 0: pending bits are still taken first, but the thread does not
      // sleep.
      timeout = next_tick > now ? static_cast<int>(next_tick - now) : 0;
    }
    if (player_events_take(flags, timeout)) {
      const bool was_playing = playing;
      playing = player_events_turn(cfg, flags) == kStatePlaying;
      // The tick schedule restarts only when playing begins. Other turns leave next_tick alone, so
      // a run of changes cannot keep pushing the Time pass back.
      if (playing && !was_playing) next_tick = platform::monotonic_ms() + kTimeTickMs;
      continue;
    }
    playing = player_events_time_tick(cfg);
    const uint64_t now = platform::monotonic_ms();
    // Counting from the planned time stops drift: planned 5000, now 5003, next 6000. After a long
    // delay, say now 7500, the next is 7501, so missed ticks are dropped instead of being made up
    // one by one.
    next_tick = std::max(next_tick + kTimeTickMs, now + 1);
  }
}

void start_player_events(const Config& cfg) {
  {
    std::lock_guard<std::mutex> lock(g_published_mutex);
    g_published = cfg;
  }
  std::thread(player_events_thread, cfg).detach();
}

Config published_config() {
  std::lock_guard<std::mutex> lock(g_published_mutex);
  return g_published;
}

// Posts straight from the calling thread, past the pending bits and any hold.
int notify_all_and_wait(int milliseconds) {
  const Config cfg = published_config();
  NeighbourCalls& calls = neighbour_calls();
  calls.gena_post_event(cfg, cfg.openHome ? (kMaskUpnp | kMaskOpenHome) : kMaskUpnp);
  return calls.gena_wait_idle(milliseconds);
}
