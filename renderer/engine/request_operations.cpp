// The engine's request operations: each takes the engine lock, changes the controller's
// state, wakes the controller where it has work, and sends the raised event flags before
// it returns (so the renderer hears the event before the request's reply).
#include <algorithm>
#include <cstring>

#include "renderer/audio/output/probe_cache.h"
#include "renderer/engine/controller.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/engine/engine_local.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"

namespace {

constexpr int32_t kMaxVolume = 100;

// Drops the queued track's stream and whatever of it was decoded behind the current one.
void discard_prefetched_next() {
  ++g_ctl.open_generation;  // an open under way is thrown away
  g_ctl.open_next_requested = false;
  // The connection is torn down here when it serves the queued track; one that still feeds the
  // current track is left alone. The decoder goes first, then the network, and Buffer1 is emptied
  // last, when nothing should be using its bytes.
  if (g_connection.slot == kConnNext) {
    dec_stop();
    net_close();
    ring_reset(&g_buffer1);
    g_connection.slot = kConnNone;
    g_connection.phase = kPhaseNone;
    g_connection.stream_ended = false;
    g_connection.decoder_started = false;
  }
  std::lock_guard<std::mutex> lk(g_buffer2.lock);
  // The mark is where the queued track's samples begin in Buffer2. Pulling the write position back
  // to it cuts those samples and keeps the tail of the current track, and the next_* format falls
  // back to the current one because no format change follows any more. A null mark means there is
  // nothing to cut.
  if (g_sink.track_start_mark) {
    g_buffer2.write = g_sink.track_start_mark;
    g_sink.track_start_mark = nullptr;
    g_sink.next_rate = g_sink.current_rate;
    g_sink.next_bits = g_sink.current_bits;
    g_sink.next_dop = g_sink.current_dop;
  }
}

// The duration from what the decoder learned, else what the control point said.
// A header's sizes are the stream's word: a damaged one must not wrap the status field.
uint32_t clamp_ms(uint64_t ms) { return static_cast<uint32_t>(std::min<uint64_t>(ms, INT32_MAX)); }

// Takes the first source that has usable figures: FLAC, PCM, MP4, DSD, then the duration given
// with the request. The tests also keep zero divisors out of the calculations.
uint32_t track_duration(const TrackSlot& slot) {
  const FlacSeekInfo& f = slot.format.flac;
  if (slot.format.flac_valid && f.total_samples != 0 && f.sample_rate != 0)
    return static_cast<uint32_t>(f.total_samples * 1000 / f.sample_rate);
  const PcmSeekInfo& p = slot.format.pcm;
  if (slot.format.pcm_valid && p.data_size != 0 && p.bytes_per_sample > 0 && p.channels > 0 && p.rate > 0) {
    // Data bytes become whole frames, then milliseconds: 1764000 bytes of 2-byte stereo are 441000
    // frames, which at 44100 Hz give 10000 ms.
    const uint64_t frames = p.data_size / (static_cast<uint64_t>(p.bytes_per_sample) * p.channels);
    return clamp_ms(frames * 1000 / static_cast<uint64_t>(p.rate));
  }
  if (slot.format.mp4_valid && slot.format.mp4.length_ms > 0) return static_cast<uint32_t>(slot.format.mp4.length_ms);
  const DsdSeekInfo& d = slot.format.dsd;
  if (slot.format.dsd_valid && d.rate != 0 && d.channels != 0) {
    // DSDIFF counts the data of all channels together, the other layout per channel. A byte holds
    // eight one-bit samples, hence 8000: 3528000 bytes per channel at 2822400 Hz give 10000 ms.
    const uint64_t per_channel = d.dsdiff ? d.data_size / d.channels : d.bytes_per_channel;
    return clamp_ms(per_channel * 8000 / d.rate);
  }
  return slot.duration_ms;
}

}  // namespace

// Volume and mute are kept apart in g_ctl and combined here, so unmuting brings back the earlier
// volume. The callers below hold the engine lock while both are read.
void update_volume_gain() {
  auto gain = static_cast<int32_t>(volume_gain(g_ctl.volume, g_ctl.mute));
  sink_set_gain(gain, gain);
}

void engine_local_set_uri(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    // The state the request found decides below whether the new track is opened at once or waits
    // for play.
    int32_t was = g_ctl.state;
    reset_pipeline();
    g_connection.byte_offset_open = false;
    g_ctl.position_base_ms = 0;
    fill_slot(g_ctl.current, uri, content_type, duration_ms);
    clear_slot(g_ctl.next);
    // Clearing the flag counts as a change of its own, so it is reported even if the play state
    // stays stopped.
    if (g_ctl.failed) {
      g_ctl.failed = false;
      raise_events(kEventStateChanged);
    }
    if (g_ctl.current.in_use && (was == kStateBuffering || was == kStatePlaying)) {
      g_ctl.open_current_requested = true;
      set_play_state(kStateBuffering);
    } else {
      set_play_state(kStateStopped);  // a new track while paused or stopped waits for play
    }
  }
  // The inner scope has released the engine lock by now, so neither a woken thread nor an event
  // callback runs into a lock held here.
  engine_wake();
  flush_events();
}

void engine_local_set_next(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    check_track_started();
    // There is something to throw away only if the old queued track was prefetched or its open was
    // asked for; otherwise replacing the slot is enough.
    if (g_ctl.next.in_use && (g_ctl.next_prefetched || g_ctl.open_next_requested)) discard_prefetched_next();
    fill_slot(g_ctl.next, uri, content_type, duration_ms);
    g_ctl.next_prefetched = false;
    g_ctl.next_decoded = false;
  }
  engine_wake();
  flush_events();
}

// Resumes a paused track or asks the controller to open the current one. While buffering or
// playing it changes nothing and returns 0; -1 means that the device is not ready or no track is
// set.
int engine_local_play() {
  int result = 0;
  bool wake_output = false;
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    if (!sink_device_ready()) return -1;
    if (g_ctl.state == kStatePaused) {
      {
        std::lock_guard<std::mutex> b2(g_buffer2.lock);
        // Whether the output was off has to be read before the state is overwritten; the signal
        // itself waits until both locks are free.
        wake_output = g_sink.output_state == OUTPUT_OFF;
        g_sink.output_state = OUTPUT_RUNNING;
      }
      if (wake_output)
        ENGINE_INFO("output.state leaving OUTPUT_OFF via %s -> %d, waking render thread", "resume", OUTPUT_RUNNING);
      // A track paused before its first sound has nothing to play yet and goes back to buffering.
      set_play_state(g_ctl.track_started ? kStatePlaying : kStateBuffering);
    } else if (g_ctl.state == kStateStopped) {
      if (!g_ctl.current.in_use) {
        result = -1;
      } else {
        g_ctl.failed = false;
        // Starting from stopped means starting from the beginning: a fresh redirect allowance, no
        // byte offset left from a seek, and a position base of zero.
        g_connection.redirect_count = 0;
        g_connection.byte_offset_open = false;
        g_ctl.position_base_ms = 0;
        g_ctl.open_current_requested = true;
        set_play_state(kStateBuffering);
      }
    }
  }
  if (wake_output) sink_signal_output_on();
  engine_wake();
  flush_events();
  return result;
}

int engine_local_pause() {
  int result = 0;
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    if (g_ctl.state == kStateStopped) return -1;
    if (g_ctl.state == kStateBuffering || g_ctl.state == kStatePlaying) {
      {
        std::lock_guard<std::mutex> b2(g_buffer2.lock);
        // The snapshot is refreshed before position_ms() is called, so the paused position
        // reflects what the output has played up to now.
        copy_output_snapshot_locked();
      }
      g_ctl.paused_position_ms = position_ms();
      {
        std::lock_guard<std::mutex> b2(g_buffer2.lock);
        // An output that is already off stays off; engine_local_play() then finds OUTPUT_OFF and
        // signals it on again.
        if (g_sink.output_state != OUTPUT_OFF) g_sink.output_state = OUTPUT_IDLE;
        g_sink.idle_tick = static_cast<uint32_t>(tick_ms());
      }
      set_play_state(kStatePaused);
    }
  }
  flush_events();
  return result;
}

int engine_local_stop() {
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    reset_pipeline();
    // Stopping an engine that is already stopped and not failed raises no event. The track slots
    // are not cleared here, so a later play can open the current track again.
    bool changed = g_ctl.failed || g_ctl.state != kStateStopped;
    g_ctl.failed = false;
    g_ctl.state = kStateStopped;
    if (changed) raise_events(kEventStateChanged);
  }
  engine_wake();  // the idle time-out runs from here
  flush_events();
  return 0;
}

// Returns 1 when the queued track became the current one and 0 when none was queued. The new track
// starts buffering even if the engine was paused or stopped.
int engine_local_next() {
  int result = 0;
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    check_track_started();
    if (g_ctl.next.in_use) {
      reset_pipeline();
      g_ctl.current = g_ctl.next;
      clear_slot(g_ctl.next);
      g_ctl.failed = false;
      g_connection.byte_offset_open = false;
      g_ctl.position_base_ms = 0;
      g_ctl.open_current_requested = true;
      set_play_state(kStateBuffering);
      result = 1;
    }
  }
  engine_wake();
  flush_events();
  return result;
}

void engine_local_set_volume(int32_t volume) {
  std::lock_guard<std::mutex> lk(engine_lock());
  // Out-of-range requests are pulled to the nearest limit: 130 becomes 100 and -5 becomes 0.
  g_ctl.volume = std::clamp(volume, 0, kMaxVolume);
  update_volume_gain();
}

void engine_local_set_mute(uint32_t mute) {
  std::lock_guard<std::mutex> lk(engine_lock());
  g_ctl.mute = mute != 0;
  update_volume_gain();
}

void engine_local_status(EngineStatus& st) {
  std::lock_guard<std::mutex> lk(engine_lock());
  st = EngineStatus{};
  st.state = g_ctl.state;
  st.failed = g_ctl.failed ? 1 : 0;
  {
    std::lock_guard<std::mutex> b2(g_buffer2.lock);
    copy_output_snapshot_locked();
  }
  st.position = static_cast<int32_t>(position_ms());
  st.volume = g_ctl.volume;
  st.mute = g_ctl.mute ? 1 : 0;
  st.nextQueued = g_ctl.next.in_use ? 1 : 0;
  st.deviceReady = sink_device_ready() ? 1 : 0;
  // Until the track has started these four fields stay 0, because the output's snapshot does not
  // describe it yet.
  if (g_ctl.track_started) {
    st.rate = static_cast<int32_t>(g_ctl.snapshot.rate);
    st.sourceBits = static_cast<int32_t>(g_ctl.snapshot.bits);
    st.dop = static_cast<int32_t>(g_ctl.snapshot.dop);
    st.deviceBits = static_cast<int32_t>(sink_device_bits());
  }
  st.duration = g_ctl.current.in_use ? static_cast<int32_t>(track_duration(g_ctl.current)) : 0;
  if (g_ctl.current.in_use && g_ctl.state != kStateStopped) {
    // At most 15 characters are copied; the record was zeroed above, so the name stays
    // NUL-terminated.
    size_t n = std::min(g_ctl.current.stream.codec_name.size(), sizeof st.codec - 1);
    std::memcpy(st.codec, g_ctl.current.stream.codec_name.data(), n);
  }
}

void engine_local_current_uri(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::lock_guard<std::mutex> lk(engine_lock());
  // This is the URI as it was set; a redirect rewrites the slot's working_uri instead. It is cut
  // to size - 1 bytes, and an unused slot gives an empty string.
  const std::string& uri = g_ctl.current.uri_as_set;
  size_t n = g_ctl.current.in_use ? std::min(uri.size(), size - 1) : 0;
  std::memcpy(buffer, uri.data(), n);
  buffer[n] = 0;
}
