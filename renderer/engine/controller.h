#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "renderer/audio/decoders/flac_decoder.h"
#include "renderer/audio/decoders/dsd_decoder.h"
#include "renderer/audio/decoders/mp4_decoder.h"
#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/engine/engine_local.h"
#include "renderer/engine/pipe_protocol.h"
#include "renderer/engine/stream_open.h"

// The engine's controller: owns the current and the next track and the playback state,
// and hands each track from stage to stage (reader, decoder, output). The request
// operations change its state under the engine lock; the controller thread does all the
// waiting and the stage-to-stage work. Changes the renderer must hear about are left as
// event flags and sent once the engine lock is released.

constexpr uint32_t kDataWaitMs = 15000;       // first bytes after the header
constexpr uint32_t kSeekAlignWaitMs = 15001;  // alignment bytes after a FLAC seek
constexpr uint32_t kSniffBytes = 64;
constexpr uint32_t kFlacAlignBytes = 65536;
constexpr uint32_t kPositionStampSlackMs = 500;
constexpr uint32_t kControllerJoinMs = 2000;

// What the decoder learned of a slot's stream, for seeking and the duration.
struct SlotFormatInfo {
  bool flac_valid = false;
  FlacSeekInfo flac{};
  bool mp4_valid = false;
  Mp4SeekInfo mp4{};
  bool pcm_valid = false;
  PcmSeekInfo pcm{};
  bool dsd_valid = false;
  DsdSeekInfo dsd{};
};

struct TrackSlot {
  bool in_use = false;
  std::string uri_as_set;  // reported by the current-URI request
  StreamSlot stream;       // working URI, content type, codec, decoder, length, fixed choice
  uint32_t duration_ms = 0;
  SlotFormatInfo format;
  // The stream ended cut short (dropped, timed out, shorter than announced): what arrived
  // plays, and the track then ends as failed.
  bool stream_broken = false;
};

// Copies of the sink's position and format fields, taken under Buffer2's lock.
struct OutputSnapshot {
  uint64_t frames_played = 0;
  int32_t frame_count = 0;
  uint32_t stamp_tick = 0;
  uint32_t track_start_tick = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  uint32_t dop = 0;
};

struct ControllerState {
  int32_t state = kStateStopped;
  bool failed = false;
  uint32_t pending_events = 0;
  TrackSlot current, next;
  bool open_current_requested = false;
  bool open_next_requested = false;
  uint32_t open_generation = 0;
  bool track_started = false;    // the output has begun the current track
  bool current_decoded = false;  // its stream is decoded to the end
  bool next_prefetched = false;  // the next stream is open behind the current one
  bool next_decoded = false;
  uint32_t position_base_ms = 0;
  uint32_t paused_position_ms = 0;
  OutputSnapshot snapshot;
  int32_t volume = 100;
  bool mute = false;
  std::string device_name;
  bool running = false;
  EngineEventCallback callback = nullptr;
  void* context = nullptr;
};

// Guarded by engine_lock().
extern ControllerState g_ctl;
std::mutex& engine_lock();

// controller_init, controller_start, controller_stop and controller_reset are declared
// with the engine's start and stop (engine_local.h).
void engine_wake();

// The steps of one controller pass (engine lock held).
void check_track_started();
int align_flac_stream(uint32_t tick, int reader_state);
bool step_decoder(int& reader_state, bool& started, int32_t& stage);
void step_output(uint32_t tick, int reader_state, bool started, int32_t stage, int64_t& wait_ms);

uint32_t position_ms();
void fail_current(const char* reason);
void drop_next(const char* reason);
void give_up_stream(const char* reason);
void reset_pipeline();
// Takes the pending flags and hands them to the event callback outside the lock.
void flush_events();
void keep_format_info(TrackSlot& slot);
// Under Buffer2's lock: copies the sink's position and format fields.
void copy_output_snapshot_locked();
void raise_events(uint32_t flags);
// Moves the playback state, raising 0x1 when it changes.
void set_play_state(int32_t state);
void clear_slot(TrackSlot& slot);
void fill_slot(TrackSlot& slot, const std::string& uri, const std::string& content_type, uint32_t duration_ms);

// A seek restart of a FLAC stream: moves Buffer1's body so the first whole frame follows
// the synthesised header. Set by the seeking code; nothing happens while it is unset.
void controller_set_flac_aligner(void (*align)());
