#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "renderer/engine/pipe_protocol.h"
#include "renderer/pipeline/engine_settings.h"

// The engine process's side: the start and stop of the engine's stages, the request
// operations the command loop calls (one per request type), and the frame writers.
//
// engine_local.cpp starts and stops the stages (log, reader, output, decoder stage) and
// calls the controller through the controller_* functions below; the controller carries
// the request operations.

// engine_local_init results.
constexpr int kEngineInitOk = 0;
constexpr int kEngineInitNoThread = -1;
constexpr int kEngineInitNoBuffers = -2;  // a buffer or the output could not be set up

constexpr size_t kMaxDeviceName = 255;

int engine_local_init(const EngineSettings& settings, EngineEventCallback callback, void* context);
void engine_local_shutdown();
// The device the engine was started with ("default" when none), at most 255 characters.
const char* engine_local_device();

// Controller side of the start and stop.
// Zeroes the controller state and keeps the event callback; volume 100, stopped. It may
// set its own entries of the reader, sink and decoder-stage hooks.
void controller_init(EngineEventCallback callback, void* context);
// Creates the controller thread; false when it cannot be created.
bool controller_start();
// Stops the controller thread (waiting at most 2000 ms); nothing when it never started.
void controller_stop();
// Drops the tracks' streams and decoded audio (the pipeline reset, under the engine lock).
void controller_reset();

// Request operations (types 1 to 12).
void engine_local_set_uri(const std::string& uri, const std::string& content_type, uint32_t duration_ms);
void engine_local_set_next(const std::string& uri, const std::string& content_type, uint32_t duration_ms);
int engine_local_play();
int engine_local_pause();
int engine_local_stop();
int engine_local_next();
int engine_local_seek(uint32_t target);
void engine_local_set_volume(int32_t volume);
void engine_local_set_mute(uint32_t mute);
void engine_local_status(EngineStatus& status);
// Copies the current URI as set, at most size - 1 bytes and a NUL.
void engine_local_current_uri(char* buffer, size_t size);

// The --list-devices helper: under the probe lock, prints the devices on standard output.
void engine_local_list_devices(bool full);

// Recomputes the output gain from volume and mute (engine lock held).
void update_volume_gain();
// 16.16 fixed-point gain: 0 when muted or volume <= 0, unity at 100 and above, else
// 0.5 dB per step below 100.
uint32_t volume_gain(int32_t volume, bool muted);

// Frame writers. Frames from every engine thread are written whole under one mutex;
// write failures are ignored (a vanished renderer shows up on the request pipe).
void engine_set_reply_channel(int fd);
void write_frame(uint8_t type, const uint8_t* payload, size_t size);
void write_reply(int32_t result, const uint8_t* data = nullptr, size_t size = 0);
// The engine's event callback: frame 101 with the flags.
void engine_send_event(uint32_t flags, void* context);
