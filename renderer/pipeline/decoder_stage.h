#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "renderer/pipeline/decoder_ops.h"

// The decoder stage: runs the selected decoder on the decoder thread, feeds it bytes from
// Buffer1, decides the rate each track plays at (resampling only where needed) and writes
// the decoded frames into Buffer2.

enum DecoderStageState : int32_t {
  DEC_IDLE = 0,
  DEC_OPENED = 1,
  DEC_RUNNING = 2,
  DEC_ENDED = 3,
  DEC_FAILED = 4,
};

constexpr int kDecoderSlots = 8;
constexpr uint32_t kResampleBlockFrames = 4096;

// ---- stage control (engine and controller) ----
// Starts the decoder thread with the decoder modules (table order, at most kDecoderSlots).
void dec_init(int log_level, std::span<const DecoderModule> modules);
// Resampling on for rates the device cannot play or above the cap.
void dec_enable_resampling();
bool decoder_available(char id);
// Selects and opens a decoder; null parameters hand an all-zero record.
void dec_select(char id, const DecoderParams* params);
void dec_stop();
void dec_wake();
// Whom the stage wakes when a track ends or fails; set once by the engine.
void dec_set_controller_wake(void (*wake)());
// Ends the decoder thread (the engine never does; tests do).
void dec_shutdown();

// The decoder lock and the fields the controller reads or moves under it.
std::mutex& dec_lock();
int32_t dec_state_locked();
void dec_set_state_locked(int32_t state);
// True while no decode_start_track has been announced since the last select.
bool dec_no_track_locked();
uint32_t dec_source_rate();
// The selected decoder's id, 0 when none.
char dec_selected_id_locked();

// Picks the rate a source rate plays at from the device's zero-terminated list (at most
// 20 entries); frees the previous track's resampler and may create a new one.
uint32_t dec_output_rate(uint32_t source_rate, const uint32_t* rates);

// ---- decoder-facing calls (decoder thread only) ----
// The stage is running (a decoder that sees it stop returns from its step).
bool dec_running();
// The stage is running (a decoder that sees it stop returns from its step).
bool dec_running();
size_t dec_read(void* buffer, size_t n, bool* end_of_stream);
bool dec_read_exact(void* buffer, size_t n);
bool dec_skip(size_t n);
void decode_start_track(uint32_t rate, uint32_t bits, int dop);
// count stereo frames of left-justified 32-bit samples; false when the stage was
// stopped, restarted or Buffer2 was flushed meanwhile.
bool dec_write(const int32_t* frames, size_t count);
bool dec_write_frames(const int32_t* frames, size_t count);
// The same without a copy: `fill` makes the count frames straight into Buffer2, outside
// its lock, with the same checks against a stop or flush before they are published.
// Only when the stage is not resampling and Buffer2 has that much room in one piece;
// otherwise nothing is written and the result is kInPlaceNoRoom (use dec_write then).
enum DecInPlace { kInPlaceWritten, kInPlaceNoRoom, kInPlaceStopped };
using DecFill = void (*)(int32_t* destination, size_t count, const void* context);
DecInPlace dec_write_in_place(size_t count, DecFill fill, const void* context);
