#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "renderer/engine/pipe_protocol.h"
#include "renderer/base/config.h"

// The renderer process's side of the audio engine: starts `quenrick --engine`, sends it
// one request at a time, caches its status, and starts it again when it dies.

// What the engine last reported about its start (frames 102 and 103).
struct EngineStartReport {
  bool valid = false;  // a full 28-byte start record arrived
  uint32_t installedMb = 0;
  uint32_t freeMb = 0;
  uint32_t budgetMb = 0;
  uint32_t neededMb = 0;
  uint32_t streamMb = 0;
  uint32_t outputMb = 0;
  bool sizesReduced = false;
  bool minimumTooLarge = false;
  bool started = false;
  std::string reason;
};

// Life cycle.
bool start_engine(const Config& cfg, EngineEventCallback callback, void* context);
// The action, when given, runs after the quit request (the service stop's final event pass).
void stop_engine(std::function<void()> action = nullptr);
bool restart_engine();
EngineStartReport engine_start_report();
std::string engine_device_name();
// Waits a few seconds for an engine that ended unexpectedly to be started again first.
bool engine_device_ready();
// The --list-devices and --list-devices-full modes.
int list_devices_main(bool full);

// Requests; each blocks for at most about 5 s and has a default when it fails.
void engine_set_current(const char* uri, const char* content_type, uint32_t duration_ms);
void engine_set_next(const char* uri, const char* content_type, uint32_t duration_ms);
int engine_play();                 // -1 when the request failed
int engine_pause();                // -1 when the request failed
int engine_stop();                 // 0 when the request failed
int engine_next();                 // 0 when the request failed
int engine_seek(uint32_t target);  // -2 when the request failed
void engine_set_volume(int32_t volume);
void engine_set_mute(uint32_t mute);

// Status.
void engine_status(EngineStatus& status);
bool query_engine_status(EngineStatus& status);
void invalidate_engine_status();
void engine_current_uri(char* buffer, size_t size);

// For tests: the program started as the engine (default: this program), and the ready
// and reply limits in milliseconds (0 keeps the default).
void engine_client_set_program(const std::string& path);
void engine_client_set_limits(int ready_ms, int reply_ms);
// What the respawn's back-off asks of the clock, so tests can run it on a clock of their
// own instead of waiting out its seconds.
struct RespawnClock {
  std::function<int64_t()> now_ns;  // monotonic
  std::function<void(int ms)> sleep_ms;
};
RespawnClock default_respawn_clock();
// For tests: the clock the back-off uses from the next engine start on.
void engine_client_set_respawn_clock(RespawnClock clock);
// The engine process's id, or -1 when none runs.
int engine_process_id();
