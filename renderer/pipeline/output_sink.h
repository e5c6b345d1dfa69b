#pragma once
#include <cstdint>

#include "renderer/base/ring_buffer.h"

// Between Buffer2 and the output back ends: the render threads pull every device period
// and receive frames in the device's container with volume, polarity and DoP markers
// applied, or silence while buffering or idle. At unity gain the samples are untouched.
//
// Decoded frame: 8 bytes, left and right signed 32-bit, left-justified. DoP tracks carry
// their DSD payload in bits 23..8 and the sink adds the markers.

constexpr int32_t OUTPUT_OFF = -1;
constexpr int32_t OUTPUT_IDLE = 0;
constexpr int32_t OUTPUT_PREROLL = 1;
constexpr int32_t OUTPUT_RUNNING = 2;

constexpr int kSinkRateSlots = 20;
constexpr int kSinkBitSlots = 4;
constexpr int32_t kUnityGain = 0x10000;
constexpr uint32_t kPrerollTenths = 5;
constexpr uint8_t kDopMarkerFirst = 0x05;
constexpr uint8_t kDopMarkerSecond = 0xFA;
constexpr uint32_t kDopSilencePayload = 0x696900;

// The sink's record, guarded by Buffer2's lock. The back end's start zeroes it before
// calling sink_init.
struct SinkState {
  int32_t output_state;
  const char* device_name;
  bool track_started;
  uint32_t track_start_tick;
  uint32_t current_rate, current_bits, current_dop;
  uint32_t next_rate, next_bits, next_dop;
  uint8_t* track_start_mark;  // into Buffer2, or null
  uint32_t device_rate;       // 0 while the device is closed
  bool device_failed;
  bool reopen_flags[2];
  bool device_lost;
  uint32_t supported_rates[kSinkRateSlots];
  uint32_t supported_bits[kSinkBitSlots];
  uint64_t frames_played;
  uint64_t stamp_frames_played;
  int32_t stamp_frame_count;
  uint32_t stamp_tick;
  int32_t left_gain, right_gain;  // 16.16 fixed point
  bool invert;
  uint32_t preroll;               // tenths of a second
  uint32_t frames_at_start;
  uint32_t underruns;
  bool starving;
  uint32_t idle_tick;
  uint32_t idle_timeout_ms;
  bool dop_enabled;
  bool restart_wanted;  // the render thread drops what the device queued and starts afresh
};
extern SinkState g_sink;

// The engine parts the sink calls, set once by the engine (a null entry does nothing,
// reads as false or 0).
struct SinkHooks {
  void (*wake_controller)() = nullptr;
  void (*wake_decoder)() = nullptr;
  bool (*decoder_running)() = nullptr;  // called with Buffer2's lock held
  void (*signal_format)() = nullptr;
  void (*signal_output_on)() = nullptr;
  void (*signal_restart)() = nullptr;
  uint32_t (*device_bits)() = nullptr;
  // Fills the capability lists for the device; false when none can be had.
  bool (*load_capabilities)(const char* device, uint32_t* rates, uint32_t* bits,
                            bool preset) = nullptr;
};
void sink_set_hooks(const SinkHooks& hooks);
// The hooks now set, so that each part of the engine can add its own entries.
SinkHooks sink_hooks();

bool sink_init(int log_level, const char* device_name, uint64_t buffer2_bytes,
               const uint32_t* preset_rates, uint32_t idle_timeout_ms);
// Buffer2's lock held. Always fills exactly `frames` frames (taken ones, then silence);
// returns the frames taken from Buffer2. bytes_per_sample: 2, 4, anything else is 3.
uint32_t sink_pull(uint8_t* buffer, uint32_t frames, uint32_t bytes_per_sample,
                   uint8_t* format_changed);
void sink_flush();
// Buffer2's lock held: moves the read position within buffered audio.
bool sink_jump(int64_t frames);
void sink_set_gain(int32_t left, int32_t right);
void sink_set_dop_enabled(bool enabled);
uint32_t sink_device_bits();
void sink_signal_format();
void sink_signal_output_on();
// Buffer2's lock held: a pre-roll in progress has what it waits for.
bool sink_preroll_met_locked();
// Buffer2's lock held: audio just became ready to play (the pre-roll was met, a seek moved
// the read position) while the device has a period of silence or of the old position
// queued. Asks the render thread to start the device again from its next pull instead of
// playing that period out. True when the caller must call sink_signal_restart once the
// lock is released. Never for DoP, whose DAC keeps its lock on an unbroken marker run.
bool sink_want_restart_locked();
// Buffer2's lock held, after frames were published or the pre-roll began: the same for a
// pre-roll those frames complete.
bool sink_frames_published_locked();
void sink_signal_restart();
// Arms the sink for a new stream: pre-roll 0.5 s, polarity normal.
void sink_arm_new_stream();
void log_list(const char* label, const uint32_t* values, int count);

// Shared with the decoder stage's writer, under Buffer2's lock.
uint32_t sink_flush_generation();
bool sink_writer_waiting();
void sink_set_writer_waiting(bool waiting);
// The free space at which a waiting writer is woken.
uint64_t sink_wake_level(const RingBuffer* ring);

// Conversion of decoded frames into a device container (exposed for the self test).
void pack_frames(uint8_t* buffer, const uint8_t* source, uint32_t frames,
                 uint32_t bytes_per_sample);
uint8_t* pack_samples(uint8_t* buffer, const int32_t* samples, uint32_t count,
                      uint32_t bytes_per_sample);
void fill_silence(uint8_t* buffer, uint32_t frames, uint32_t bytes_per_sample);
// The marker byte of the next DoP frame (0x05 at start).
uint8_t sink_dop_marker();
