/*
 * Turns decoded stereo frames held in g_buffer2 into device-format bytes, one device period at a
 * time, and keeps the play state that goes with them. A pull enters at sink_pull, which settles
 * pre-roll and idle, then cuts the period into runs at the ring's wrap and at a track's start
 * mark; pack_frames converts each run and fill_silence covers what is left. g_sink, the ring
 * positions, the DoP marker and the writer flag are shared under the ring's lock, a plain
 * std::mutex: functions that take it themselves must not be called with it held. sink_init has to
 * come before the first pull, and after g_buffer1 is sized, because that size sets the history.
 * The rest of the engine is reached through g_hooks.
 */
#include "renderer/pipeline/output_sink.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "renderer/base/buffer_log.h"

SinkState g_sink;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultBuffer2 = 1024 * kMiB;
constexpr uint64_t kDefaultBuffer3 = 512 * kMiB;
constexpr uint64_t kMaxWakeLevel = 64 * kMiB;
constexpr uint32_t kChunkSamples = 512;
constexpr uint32_t kChunkFrames = kChunkSamples / 2;
constexpr uint32_t kFrameBytes = 8;
constexpr uint32_t kDopPayloadMask = 0x00FFFF00;
constexpr size_t kMaxListLine = 255;

SinkHooks g_hooks;
// Carried from one pull to the next and shared by audio and silence, so the alternation does not
// break at a chunk or period boundary.
uint8_t g_dop_marker = kDopMarkerFirst;
uint32_t g_flush_generation = 0;
bool g_writer_waiting = false;

// Sizes 0, 1, 3 or 8 all come out as 3. Offsets and packing both go through this rule, so they
// agree on the width of a frame.
uint32_t container_bytes(uint32_t bytes_per_sample) {
  return bytes_per_sample == 2 || bytes_per_sample == 4 ? bytes_per_sample : 3;
}

uint8_t next_marker() {
  uint8_t m = g_dop_marker;
  g_dop_marker = m == kDopMarkerFirst ? kDopMarkerSecond : kDopMarkerFirst;
  return m;
}

// The payload must have its top byte clear, as it is OR-ed under the marker: 0x05 with 0x696900
// gives 0x05696900.
int32_t dop_sample(uint8_t marker, uint32_t payload) {
  return static_cast<int32_t>((static_cast<uint32_t>(marker) << 24) | payload);
}

// The 64-bit product leaves room for gains above unity: gain 0x8000 on 1000 gives 500. The clamp
// matters even at unity, since inverting INT32_MIN gives 2147483648, which becomes INT32_MAX.
int32_t apply_gain(int32_t s, int32_t gain, bool invert) {
  int64_t v = (static_cast<int64_t>(gain) * s) >> 16;
  if (invert) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint64_t mib_rounded_up(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

void wake_controller() {
  if (g_hooks.wake_controller) g_hooks.wake_controller();
}
void wake_decoder() {
  if (g_hooks.wake_decoder) g_hooks.wake_decoder();
}
// With no hook set the decoder counts as stopped, so a pre-roll is met by the first frame.
bool decoder_running() { return g_hooks.decoder_running && g_hooks.decoder_running(); }

}  // namespace

void sink_set_hooks(const SinkHooks& hooks) { g_hooks = hooks; }
SinkHooks sink_hooks() { return g_hooks; }

// count is in samples, two per frame. The result points just past the last byte written, which
// lets the chunk loops carry on from there.
uint8_t* pack_samples(uint8_t* out, const int32_t* samples, uint32_t count,
                      uint32_t bytes_per_sample) {
  switch (container_bytes(bytes_per_sample)) {
    case 4:
      std::memcpy(out, samples, static_cast<size_t>(count) * 4);
      return out + static_cast<size_t>(count) * 4;
    case 2:
      for (uint32_t i = 0; i < count; ++i) {
        // Keeps the top 16 bits, low byte first: 0x12345678 is written as 34 12. The lower bits
        // are cut off without rounding.
        uint32_t s = static_cast<uint32_t>(samples[i]);
        *out++ = static_cast<uint8_t>(s >> 16);
        *out++ = static_cast<uint8_t>(s >> 24);
      }
      return out;
    default:
      for (uint32_t i = 0; i < count; ++i) {
        // 0x12345678 is written as 56 34 12. A DoP sample loses nothing here, because its lowest
        // byte is zero.
        uint32_t s = static_cast<uint32_t>(samples[i]);
        *out++ = static_cast<uint8_t>(s >> 8);
        *out++ = static_cast<uint8_t>(s >> 16);
        *out++ = static_cast<uint8_t>(s >> 24);
      }
      return out;
  }
}

void pack_frames(uint8_t* out, const uint8_t* source, uint32_t frames,
                 uint32_t bytes_per_sample) {
  const int32_t* in = reinterpret_cast<const int32_t*>(source);
  // DoP cannot take the direct path even at unity gain, as its markers still have to be put in.
  bool unity = g_sink.left_gain == kUnityGain && g_sink.right_gain == kUnityGain && !g_sink.invert;
  if (!g_sink.current_dop && unity) {
    // The bit-perfect path: nothing is computed.
    pack_samples(out, in, frames * 2, bytes_per_sample);
    return;
  }
  int32_t chunk[kChunkSamples];
  while (frames > 0) {
    uint32_t n = frames < kChunkFrames ? frames : kChunkFrames;
    if (g_sink.current_dop) {
      // Scaling would destroy DSD bits, so gain acts on DoP only as a mute, and only when both
      // channels are at zero.
      bool silent = g_sink.left_gain == 0 && g_sink.right_gain == 0;
      for (uint32_t f = 0; f < n; ++f) {
        // One marker per frame: both channels carry the same byte.
        uint8_t m = next_marker();
        for (int c = 0; c < 2; ++c) {
          uint32_t payload = static_cast<uint32_t>(in[2 * f + c]) & kDopPayloadMask;
          // Flipping each DSD bit reverses the polarity. The mute pattern is sent unflipped.
          if (g_sink.invert) payload ^= kDopPayloadMask;
          chunk[2 * f + c] = dop_sample(m, silent ? kDopSilencePayload : payload);
        }
      }
    } else {
      for (uint32_t f = 0; f < n; ++f) {
        chunk[2 * f] = apply_gain(in[2 * f], g_sink.left_gain, g_sink.invert);
        chunk[2 * f + 1] = apply_gain(in[2 * f + 1], g_sink.right_gain, g_sink.invert);
      }
    }
    out = pack_samples(out, chunk, n * 2, bytes_per_sample);
    in += n * 2;
    frames -= n;
  }
}

void fill_silence(uint8_t* out, uint32_t frames, uint32_t bytes_per_sample) {
  uint32_t bps = container_bytes(bytes_per_sample);
  if (!g_sink.current_dop) {
    std::memset(out, 0, static_cast<size_t>(frames) * 2 * bps);
    return;
  }
  // DoP silence keeps the DAC locked in DoP mode across gaps.
  int32_t chunk[kChunkSamples];
  // Silent frames use up markers like audio frames do, so the next audio frame continues the
  // alternation.
  while (frames > 0) {
    uint32_t n = frames < kChunkFrames ? frames : kChunkFrames;
    for (uint32_t f = 0; f < n; ++f) {
      uint8_t m = next_marker();
      chunk[2 * f] = chunk[2 * f + 1] = dop_sample(m, kDopSilencePayload);
    }
    out = pack_samples(out, chunk, n * 2, bps);
    frames -= n;
  }
}

uint8_t sink_dop_marker() { return g_dop_marker; }

void log_list(const char* label, const uint32_t* values, int count) {
  char list[kMaxListLine + 1];
  size_t used = 0;
  list[0] = 0;
  // A zero ends the list, so values after a gap are not printed.
  for (int i = 0; i < count && values[i] != 0; ++i) {
    int w = std::snprintf(list + used, sizeof list - used, "%u ", values[i]);
    // Twenty values of up to ten digits and a space take 220 characters, so a full rate list fits.
    if (w < 0 || used + static_cast<size_t>(w) >= sizeof list) break;
    used += static_cast<size_t>(w);
  }
  if (used == 0) return;
  char line[kMaxListLine + 1];
  std::snprintf(line, sizeof line, "%s: %s", label, list);
  BUF_LOG_INFO("%s", line);
}

bool sink_init(int log_level, const char* device_name, uint64_t buffer2_bytes,
               const uint32_t* preset_rates, uint32_t idle_timeout_ms) {
  uint32_t start = engine_tick32();
  if (buffer2_bytes == 0) buffer2_bytes = kDefaultBuffer2;
  // Buffer3, the history, is as large as Buffer1.
  uint64_t buffer3_bytes = g_buffer1.size ? g_buffer1.size : kDefaultBuffer3;

  // One ring holds both buffers. With both sizes defaulted it is 1024 + 512 = 1536 MiB, of which
  // ring_set_history sets 512 aside for backward seeks.
  ring_create(&g_buffer2, buffer2_bytes + buffer3_bytes);
  if (!g_buffer2.storage) {
    BUF_LOG_WARN("unable to allocate Buffer2 + Buffer3 (%llu MB)",
                 static_cast<unsigned long long>((buffer2_bytes + buffer3_bytes) / kMiB));
    // Only a failed allocation makes the start fail. A device that cannot be opened is recorded in
    // device_failed and the function still returns true.
    return false;
  }
  ring_set_history(&g_buffer2, buffer3_bytes);

  BUF_LOG_INFO("Buffer2: %llu MB, allocated in %u ms",
               static_cast<unsigned long long>(mib_rounded_up(buffer2_bytes)),
               engine_tick32() - start);
  BUF_LOG_INFO("Buffer3: %llu MB", static_cast<unsigned long long>(mib_rounded_up(buffer3_bytes)));
  // Locking goes on after this (ring_create); a buffer it cannot lock is reported then.
  BUF_LOG_INFO("buffers total: %llu MB", static_cast<unsigned long long>((g_buffer1.size + g_buffer2.size) / kMiB));

  bool preset = false;
  {
    std::lock_guard<std::mutex> hold(g_buffer2.lock);
    g_sink.device_name = device_name;
    g_sink.idle_timeout_ms = idle_timeout_ms;
    g_sink.next_rate = g_sink.current_rate = 44100;
    g_sink.output_state = idle_timeout_ms != 0 ? OUTPUT_OFF : OUTPUT_IDLE;
    g_sink.left_gain = g_sink.right_gain = kUnityGain;
    g_sink.current_dop = g_sink.next_dop = 0;
    g_sink.device_rate = 0;
    for (int i = 0; i < kSinkRateSlots; ++i) {
      // A non-null preset_rates must have kSinkRateSlots entries, because each slot is read even
      // after a zero.
      g_sink.supported_rates[i] = preset_rates ? preset_rates[i] : 0;
      if (g_sink.supported_rates[i]) preset = true;
    }
    std::memset(g_sink.supported_bits, 0, sizeof g_sink.supported_bits);
  }
  // Called with the lock released. A missing hook takes the same path as a failed load.
  bool loaded = g_hooks.load_capabilities &&
                g_hooks.load_capabilities(device_name, g_sink.supported_rates,
                                          g_sink.supported_bits, preset);
  if (!loaded) {
    BUF_LOG_WARN("unable to open output device: %s", device_name ? device_name : "");
    std::lock_guard<std::mutex> hold(g_buffer2.lock);
    g_sink.device_failed = true;
  }
  log_list("supported rates", g_sink.supported_rates, kSinkRateSlots);
  log_list("supported bit depths", g_sink.supported_bits, kSinkBitSlots);
  return true;
}

uint64_t sink_wake_level(const RingBuffer* ring) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (ring->history_size >= ring->size) return ring->size;
  // A quarter of the space outside the history, at most 64 MiB, cut to whole frames: 1024 MiB
  // would give 256 and is capped at 64, while 100 bytes give 25, cut to 24. The floor is one
  // frame.
  uint64_t w = (ring->size - ring->history_size) / 4;
  if (w > kMaxWakeLevel) w = kMaxWakeLevel;
  w &= ~uint64_t{7};
  return w == 0 ? 8 : w;
}

bool sink_preroll_met_locked() {
  const uint64_t available = ring_readable(&g_buffer2) / kFrameBytes;
  // While a start mark is pending, the audio being gathered belongs to the next track, so its rate
  // sets the threshold.
  uint32_t rate = g_sink.track_start_mark ? g_sink.next_rate : g_sink.current_rate;
  if (rate == 0) rate = 44100;
  const uint32_t threshold = static_cast<uint32_t>(static_cast<uint64_t>(rate) * g_sink.preroll / 10);
  // At 44100 Hz and 5 tenths the threshold is 22050 frames. A stopped decoder will add no more, so
  // a shorter track starts with what it has, but an empty buffer does not start.
  return available > 0 && (available >= threshold || !decoder_running());
}

// Not a pure test: a true result sets restart_wanted, so further calls return false until the next
// pull clears it.
bool sink_want_restart_locked() {
  if (g_sink.restart_wanted || g_sink.device_rate == 0) return false;
  if (g_sink.track_start_mark ? g_sink.next_dop : g_sink.current_dop) return false;
  g_sink.restart_wanted = true;
  return true;
}

bool sink_frames_published_locked() {
  // The order matters: the last call sets restart_wanted, so it may run only once the other two
  // conditions hold.
  return g_sink.output_state == OUTPUT_PREROLL && sink_preroll_met_locked() && sink_want_restart_locked();
}

uint32_t sink_pull(uint8_t* buffer, uint32_t frames, uint32_t bytes_per_sample,
                   uint8_t* format_changed) {
  const uint32_t frame_out = 2 * container_bytes(bytes_per_sample);
  if (format_changed) *format_changed = 0;
  g_sink.restart_wanted = false;  // this pull plays what a restart was asked for
  uint64_t available = ring_readable(&g_buffer2) / kFrameBytes;

  if (g_sink.output_state == OUTPUT_PREROLL) {
    if (!sink_preroll_met_locked()) {
      fill_silence(buffer, frames, bytes_per_sample);
      return 0;
    }
    g_sink.output_state = OUTPUT_RUNNING;
    // Saturates instead of wrapping when the count exceeds 32 bits.
    g_sink.frames_at_start = available > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(available);
  }
  if (g_sink.output_state == OUTPUT_OFF || g_sink.output_state == OUTPUT_IDLE) {
    fill_silence(buffer, frames, bytes_per_sample);
    return 0;
  }

  uint32_t taken = 0;
  // Each pass plays one run, bounded by the readable frames, the start mark, the ring's end and
  // the room left in the period.
  while (taken < frames) {
    available = ring_readable(&g_buffer2) / kFrameBytes;
    if (available == 0) {
      // Running dry after the decoder has stopped is the normal end of a stream, not an underrun.
      if (decoder_running()) ++g_sink.underruns;
      // The controller is woken once per dry spell; the flag is cleared when frames are available
      // again.
      if (!g_sink.starving) {
        g_sink.starving = true;
        wake_controller();
      }
      fill_silence(buffer + static_cast<size_t>(taken) * frame_out, frames - taken,
                   bytes_per_sample);
      break;
    }
    g_sink.starving = false;

    if (g_sink.track_start_mark && g_sink.track_start_mark == g_buffer2.read) {
      g_sink.current_rate = g_sink.next_rate;
      g_sink.current_bits = g_sink.next_bits;
      g_sink.current_dop = g_sink.next_dop;
      // The mark stays set here, so the next pull comes back to this test. It passes once
      // device_rate equals next_rate or is 0; until then each pull reports the change and plays
      // silence.
      if (g_sink.device_rate != 0 && g_sink.device_rate != g_sink.next_rate) {
        // The back end reopens at the new rate; the next pull crosses the mark.
        if (format_changed) *format_changed = 1;
        fill_silence(buffer + static_cast<size_t>(taken) * frame_out, frames - taken,
                     bytes_per_sample);
        break;
      }
      g_sink.track_start_mark = nullptr;
      ring_drop_history(&g_buffer2);  // a backward seek never reaches the previous track
      g_sink.track_started = true;
      g_sink.track_start_tick = engine_tick32();
      g_sink.frames_played = 0;
      wake_controller();
    }
    if (g_sink.track_start_mark) {
      // A mark behind the read position lies past the wrap: with size 800, read at 720 and mark at
      // 80, the distance is 80 - 720 + 800 = 160 bytes, or 20 frames.
      uint64_t to_mark = g_sink.track_start_mark >= g_buffer2.read
                             ? static_cast<uint64_t>(g_sink.track_start_mark - g_buffer2.read)
                             : static_cast<uint64_t>(g_sink.track_start_mark - g_buffer2.read) +
                                   g_buffer2.size;
      // The run must end exactly on the mark, since the test above is for equality and a run that
      // stepped over it would miss the track change. The mark therefore has to lie a whole number
      // of frames from the read position.
      if (to_mark / kFrameBytes < available) available = to_mark / kFrameBytes;
    }
    uint64_t n = ring_readable_contiguous(&g_buffer2) / kFrameBytes;
    if (available < n) n = available;
    if (frames - taken < n) n = frames - taken;
    pack_frames(buffer + static_cast<size_t>(taken) * frame_out, g_buffer2.read,
                static_cast<uint32_t>(n), bytes_per_sample);
    ring_advance_read(&g_buffer2, n * kFrameBytes);
    g_sink.frames_played += n;
    taken += static_cast<uint32_t>(n);
  }

  // Waiting for the wake level, not for the first free byte, gives the writer a sizeable block to
  // fill. The flag is cleared so that one wait gets one wake from here.
  if (taken > 0 && g_writer_waiting && ring_free(&g_buffer2) >= sink_wake_level(&g_buffer2)) {
    g_writer_waiting = false;
    wake_decoder();
  }
  return taken;
}

// Moves only the ring's read position; frames_played and output_state stay as they are. A refused
// jump changes nothing.
bool sink_jump(int64_t frames) {
  uint64_t kept = ring_history_kept(&g_buffer2);
  uint64_t ahead = ring_readable(&g_buffer2);
  if (g_sink.track_start_mark) {
    // The next track is about to start, so no jump is made in either direction.
    if (g_sink.track_start_mark == g_buffer2.read) return false;
    ahead = g_sink.track_start_mark > g_buffer2.read
                ? static_cast<uint64_t>(g_sink.track_start_mark - g_buffer2.read)
                : static_cast<uint64_t>(g_sink.track_start_mark - g_buffer2.read) + g_buffer2.size;
  }
  ahead /= kFrameBytes;
  if (frames < 0) {
    uint64_t back = static_cast<uint64_t>(-frames);
    if (kept / kFrameBytes < back) return false;
    ring_rewind(&g_buffer2, back * kFrameBytes);
  } else if (frames > 0) {
    // At least one frame must remain before the mark or the end of the data: with 100 frames
    // ahead, 99 is accepted and 100 refused.
    if (static_cast<uint64_t>(frames) >= ahead) return false;
    ring_advance_read(&g_buffer2, static_cast<uint64_t>(frames) * kFrameBytes);
    wake_decoder();
  }
  return true;
}

void sink_flush() {
  std::lock_guard<std::mutex> hold(g_buffer2.lock);
  ++g_flush_generation;
  // Setting the positions equal empties the ring and drops the history too, so no backward seek
  // can cross a flush.
  g_buffer2.read = g_buffer2.write = g_buffer2.history_start = g_buffer2.storage;
  g_sink.track_start_mark = nullptr;
  g_sink.frames_played = 0;
  // An output that is off stays off; otherwise the idle time starts counting afresh. current_dop
  // is kept, so silence after a flush stays in the same format.
  if (g_sink.output_state != OUTPUT_OFF) {
    g_sink.output_state = OUTPUT_IDLE;
    g_sink.idle_tick = engine_tick32();
  }
}

void sink_set_gain(int32_t left, int32_t right) {
  // Both gains change under one lock, so a pull cannot mix an old and a new one.
  std::lock_guard<std::mutex> hold(g_buffer2.lock);
  g_sink.left_gain = left;
  g_sink.right_gain = right;
}

void sink_set_dop_enabled(bool enabled) {
  std::lock_guard<std::mutex> hold(g_buffer2.lock);
  g_sink.dop_enabled = enabled;
}

// Resets the polarity, so an inversion wanted for the new stream has to be set after this call.
void sink_arm_new_stream() {
  std::lock_guard<std::mutex> hold(g_buffer2.lock);
  g_sink.preroll = kPrerollTenths;
  g_sink.invert = false;
}

uint32_t sink_device_bits() { return g_hooks.device_bits ? g_hooks.device_bits() : 0; }
void sink_signal_format() {
  if (g_hooks.signal_format) g_hooks.signal_format();
}
void sink_signal_output_on() {
  if (g_hooks.signal_output_on) g_hooks.signal_output_on();
}
void sink_signal_restart() {
  if (g_hooks.signal_restart) g_hooks.signal_restart();
}

uint32_t sink_flush_generation() { return g_flush_generation; }
bool sink_writer_waiting() { return g_writer_waiting; }
void sink_set_writer_waiting(bool waiting) { g_writer_waiting = waiting; }
