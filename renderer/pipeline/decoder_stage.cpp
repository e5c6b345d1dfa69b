/*
 * Runs one selected decoder on its own thread, between Buffer1 (stream bytes in) and Buffer2
 * (stereo frames out). Selecting opens a decoder, and the thread calls its step while the state is
 * DEC_RUNNING; the step pulls bytes with the read calls, announces the format with
 * decode_start_track and then writes frames, through the resampler if one was made. A stop only
 * changes the state, bumps the generation and sets the event, so waits and copies recheck the
 * state afterwards. The step lock is taken before the decoder lock.
 */
#include "renderer/pipeline/decoder_stage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/pipeline/resampler.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "platform/thread/wake_event.h"

namespace {

constexpr size_t kSkipScratch = 4096;
constexpr uint32_t kFamily441 = 11025;  // multiples of it make the 44.1 kHz family

std::mutex g_lock;  // the decoder lock
// Held by the decoder thread for as long as it is inside a decoder's step; select takes
// it before it opens or closes a decoder, so a module's state is never reset under a step
// that has not yet noticed the stop.
std::mutex g_step_lock;
const DecoderOps* g_table[kDecoderSlots] = {};
const DecoderOps* g_selected = nullptr;
// Written under the decoder lock; read without it by writers holding Buffer2's lock.
std::atomic<int32_t> g_state{DEC_IDLE};
// Goes up at each select, stop and shutdown, so a writer that let go of Buffer2's lock can tell a
// stop followed by a new start from no stop at all.
std::atomic<uint32_t> g_generation{0};
bool g_no_track = true;
bool g_resampling = false;
std::atomic<uint32_t> g_source_rate{0};
StereoResampler* g_resampler = nullptr;  // decoder thread only
platform::WakeEvent g_event;             // the decoder event
std::atomic<bool> g_running{false};
std::thread g_thread;
void (*g_wake_controller)() = nullptr;

void wake_controller() {
  if (g_wake_controller) g_wake_controller();
}

void free_resampler() {
  resampler_free(g_resampler);
  g_resampler = nullptr;
}

bool running() { return g_state.load() == DEC_RUNNING; }

void finish(int32_t result) {
  free_resampler();
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Only a running stage takes the result, so a stop that came during the step keeps its
    // DEC_IDLE. The result is stored as the state directly: kDecodeEnded and DEC_ENDED are both 3,
    // kDecodeFailed and DEC_FAILED both 4.
    if (g_state.load() == DEC_RUNNING) g_state = result;
  }
  wake_controller();
}

void decoder_thread() {
  while (g_running.load()) {
    std::unique_lock<std::mutex> step(g_step_lock);
    const DecoderOps* ops;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      // Read under the decoder lock while the step lock is already held, so the decoder picked
      // here cannot be closed or replaced before its step returns.
      ops = g_state.load() == DEC_RUNNING ? g_selected : nullptr;
    }
    if (!ops) {
      // Released before sleeping, else dec_select would block on the step lock for as long as the
      // thread is idle.
      step.unlock();
      g_event.wait(-1);
      continue;
    }
    int32_t r = ops->step();
    if (r == kDecodeEnded) {
      // The resampler still holds the track's last frames. They go out through dec_write_frames,
      // since dec_write would resample them again, and before finish, which frees the resampler.
      if (g_resampler) {
        const int32_t* out = nullptr;
        for (size_t n; (n = resampler_drain(g_resampler, &out)) > 0;)
          if (!dec_write_frames(out, n)) break;
      }
      finish(kDecodeEnded);
    } else if (r == kDecodeFailed) {
      finish(kDecodeFailed);
    }
  }
}

// One pass over Buffer1: copies what is there (up to n bytes) and says whether the stream
// has ended with Buffer1 empty.
size_t read_pass(uint8_t* out, size_t n, bool* ended) {
  size_t got = 0;
  bool wake_reader = false;
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    // Takes up to two pieces when the data wraps: for 1000 bytes with 300 left before the end of
    // the storage, it copies 300 and then 700 from its start.
    while (got < n) {
      uint64_t c = ring_readable_contiguous(&g_buffer1);
      if (c == 0) break;
      size_t k = static_cast<size_t>(std::min<uint64_t>(c, n - got));
      std::memcpy(out + got, g_buffer1.read, k);
      ring_advance_read(&g_buffer1, k);
      got += k;
    }
    // The reader is woken only once the free space reaches its resume level, not after every small
    // read; clearing the flag keeps later passes from waking it again for the same wait.
    if (got > 0 && g_reader.writer_waiting && ring_free(&g_buffer1) >= g_reader.resume_level) {
      g_reader.writer_waiting = false;
      wake_reader = true;
    }
    // The end is reported only by a pass that found nothing, so the stream's last bytes are
    // delivered first and the next pass reports the end.
    if (got == 0 && (g_reader.state == READER_ENDED || g_reader.state == READER_IDLE)) *ended = true;
  }
  if (wake_reader) reader_wake();
  return got;
}

// Reads (or, with out null, skips) exactly n bytes.
bool read_all(uint8_t* out, size_t n) {
  uint8_t scratch[kSkipScratch];
  size_t done = 0;
  while (done < n) {
    bool ended = false;
    size_t want = n - done;
    uint8_t* dst = out ? out + done : scratch;
    // Skipped bytes still have to be copied out of the ring, in pieces of the scratch size: 10000
    // bytes go as 4096, 4096 and 1808 when that much is buffered.
    if (!out && want > sizeof scratch) want = sizeof scratch;
    size_t got = read_pass(dst, want, &ended);
    done += got;
    if (!running()) return false;
    if (got == 0) {
      // The stream ended short of n bytes; those already taken from Buffer1 are not put back.
      if (ended) return false;
      g_event.wait(-1);
    }
  }
  return true;
}

}  // namespace

void dec_init(int log_level, std::span<const DecoderModule> modules) {
  (void)log_level;  // the engine log keeps its own gate
  if (g_running.load()) return;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state = DEC_IDLE;
    g_no_track = true;
    int slot = 0;
    for (DecoderModule module : modules) {
      if (slot == kDecoderSlots) break;
      g_table[slot++] = module();
    }
  }
  g_running = true;
  g_thread = std::thread(decoder_thread);
}

void dec_shutdown() {
  if (!g_running.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Leaving DEC_RUNNING makes a step inside a read or write call return, and the event ends its
    // wait, so the join below can complete.
    g_state = DEC_IDLE;
    ++g_generation;
  }
  g_event.set();
  if (g_thread.joinable()) g_thread.join();
}

void dec_set_controller_wake(void (*wake)()) { g_wake_controller = wake; }

void dec_enable_resampling() {
  g_resampling = true;
  ENGINE_INFO("resampling enabled (libsoxr, linear phase, 206 dB) for rates the device can't play or above the cap");
}

bool decoder_available(char id) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (const DecoderOps* ops : g_table)
    if (ops && ops->id == id) return true;
  return false;
}

void dec_select(char id, const DecoderParams* params) {
  ENGINE_INFO("decoder: '%c'", id);
  static const DecoderParams kNone{};
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ++g_generation;
    g_no_track = true;
    // Set before asking for the step lock: a step still running sees the state change and returns,
    // which is what frees that lock.
    g_state = DEC_IDLE;
  }
  g_event.set();
  // Wait for a step still under way to notice the stop.
  std::lock_guard<std::mutex> step(g_step_lock);
  std::lock_guard<std::mutex> lk(g_lock);
  // The same decoder chosen again is opened anew without a close. With an unknown id a different
  // earlier decoder is closed all the same, nothing stays selected and the state remains DEC_IDLE.
  if (g_selected && g_selected->id != id) {
    g_selected->close();
    g_selected = nullptr;
  }
  for (const DecoderOps* ops : g_table) {
    if (ops && ops->id == id) {
      g_selected = ops;
      // open runs with the step lock and the decoder lock held, so it must not take dec_lock()
      // itself.
      ops->open(params ? params : &kNone, ops);
      g_state = DEC_OPENED;
      return;
    }
  }
  ENGINE_WARN("no decoder '%c'", id);
}

void dec_stop() {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state = DEC_IDLE;
    ++g_generation;
  }
  g_event.set();
}

void dec_wake() { g_event.set(); }

std::mutex& dec_lock() { return g_lock; }
int32_t dec_state_locked() { return g_state.load(); }
// Moving the state to DEC_RUNNING does not wake a sleeping decoder thread; that takes dec_wake as
// well.
void dec_set_state_locked(int32_t state) { g_state = state; }
bool dec_no_track_locked() { return g_no_track; }
uint32_t dec_source_rate() { return g_source_rate.load(); }
char dec_selected_id_locked() { return g_selected ? g_selected->id : 0; }
bool dec_running() { return running(); }

uint32_t dec_output_rate(uint32_t source_rate, const uint32_t* rates) {
  free_resampler();
  int count = 0;
  while (count < kSinkRateSlots && rates[count] != 0) ++count;
  for (int i = 0; i < count; ++i)
    if (rates[i] == source_rate) return source_rate;
  // With no list to choose from, the source rate is passed through.
  if (count == 0) return source_rate;
  if (!g_resampling) {
    ENGINE_WARN("%u Hz is not one this device plays and resampling is off - trying it anyway", source_rate);
    return source_rate;
  }
  // 176400 is 16 times 11025 and belongs to the family; 48000 leaves 3900 and does not.
  bool family441 = source_rate % kFamily441 == 0;
  uint32_t same_family = 0, highest = 0;
  for (int i = 0; i < count; ++i) {
    highest = std::max(highest, rates[i]);
    if ((rates[i] % kFamily441 == 0) == family441) same_family = std::max(same_family, rates[i]);
  }
  // The highest rate of the same family wins over a higher one of the other: 176400 on a device
  // with 44100, 88200 and 96000 plays at 88200. If the family is absent, the highest rate is used.
  uint32_t target = same_family ? same_family : highest;
  g_resampler = resampler_create(static_cast<int>(source_rate), static_cast<int>(target),
                                 static_cast<int>(kResampleBlockFrames));
  if (!g_resampler) {
    ENGINE_WARN("could not set up resampling %u -> %u Hz", source_rate, target);
    return source_rate;
  }
  ENGINE_INFO("resampling from %u -> %u", source_rate, target);
  return target;
}

size_t dec_read(void* buffer, size_t n, bool* end_of_stream) {
  for (;;) {
    bool ended = false;
    size_t got = read_pass(static_cast<uint8_t*>(buffer), n, &ended);
    *end_of_stream = ended;
    // Returns as soon as any bytes are there, possibly fewer than n. Zero bytes without
    // end_of_stream means the stage was stopped.
    if (got > 0 || ended || !running()) return got;
    g_event.wait(-1);
  }
}

bool dec_read_exact(void* buffer, size_t n) { return read_all(static_cast<uint8_t*>(buffer), n); }

bool dec_skip(size_t n) { return read_all(nullptr, n); }

void decode_start_track(uint32_t rate, uint32_t bits, int dop) {
  if (!running()) return;
  uint32_t output_rate = rate;
  if (dop) {
    free_resampler();  // DoP is never resampled
  } else {
    uint32_t rates[kSinkRateSlots];
    {
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      // Copied out so that creating a resampler does not hold Buffer2's lock.
      std::memcpy(rates, g_sink.supported_rates, sizeof rates);
    }
    output_rate = dec_output_rate(rate, rates);
  }
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    // Checked again because a stop may have come while the rate was being chosen.
    if (running()) {
      g_source_rate = rate;
      // Frames written from this position on belong to the new track and play at next_rate, while
      // g_source_rate keeps the rate before resampling.
      g_sink.track_start_mark = g_buffer2.write;
      g_sink.next_rate = output_rate;
      g_sink.next_bits = bits;
      g_sink.next_dop = dop ? 1 : 0;
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_no_track = false;
  }
  sink_signal_format();
  if (bits)
    ENGINE_INFO("new track: %u Hz, %u bits%s", rate, bits, dop ? ", DoP" : "");
  else
    ENGINE_INFO("new track: %u Hz%s", rate, dop ? ", DoP" : "");
}

bool dec_write(const int32_t* frames, size_t count) {
  if (!g_resampler) return dec_write_frames(frames, count);
  while (count > 0) {
    // The resampler was created for blocks of at most kResampleBlockFrames, so longer input is cut
    // up.
    size_t n = std::min<size_t>(count, kResampleBlockFrames);
    const int32_t* out = nullptr;
    size_t produced = resampler_process(g_resampler, frames, n, &out);
    // A block may yield no output yet while the filter fills; that is not a failure.
    if (produced > 0 && !dec_write_frames(out, produced)) return false;
    frames += 2 * n;
    count -= n;
  }
  return true;
}

DecInPlace dec_write_in_place(size_t count, DecFill fill, const void* context) {
  if (g_resampler) return kInPlaceNoRoom;
  // One frame is two 32-bit samples, 8 bytes.
  const uint64_t bytes = static_cast<uint64_t>(count) * 8;
  bool restart = false;
  {
    std::unique_lock<std::mutex> lk(g_buffer2.lock);
    if (!running()) return kInPlaceStopped;
    if (ring_writable_contiguous(&g_buffer2) < bytes) return kInPlaceNoRoom;
    uint8_t* at = g_buffer2.write;
    const uint32_t generation = g_generation.load();
    const uint32_t flushes = sink_flush_generation();
    // The lock is dropped during the fill so the sink can go on using Buffer2; the new frames
    // count as written only after ring_advance_write.
    lk.unlock();
    fill(reinterpret_cast<int32_t*>(at), count, context);
    lk.lock();
    if (!running() || generation != g_generation.load() || flushes != sink_flush_generation() ||
        g_buffer2.write != at)
      return kInPlaceStopped;  // made across a stop or flush: not published
    ring_advance_write(&g_buffer2, bytes);
    restart = sink_frames_published_locked();
    sink_set_writer_waiting(false);
  }
  if (restart) sink_signal_restart();
  return kInPlaceWritten;
}

bool dec_write_frames(const int32_t* frames, size_t count) {
  const auto* source = reinterpret_cast<const uint8_t*>(frames);
  uint64_t bytes = static_cast<uint64_t>(count) * 8;
  while (bytes > 0) {
    uint64_t k;
    bool restart = false;
    {
      std::unique_lock<std::mutex> lk(g_buffer2.lock);
      if (!running()) {
        sink_set_writer_waiting(false);
        return false;
      }
      // Rounded down to whole 8-byte frames: 20 writable bytes give 16, fewer than 8 give 0 and
      // lead to the wait below.
      k = std::min(bytes, ring_writable_contiguous(&g_buffer2)) & ~uint64_t{7};
      uint8_t* at = g_buffer2.write;
      uint32_t generation = g_generation.load();
      uint32_t flushes = sink_flush_generation();
      if (k > 0) {
        lk.unlock();
        stream_copy(at, source, static_cast<size_t>(k));
        lk.lock();
        if (!running() || generation != g_generation.load() || flushes != sink_flush_generation() ||
            g_buffer2.write != at) {
          sink_set_writer_waiting(false);
          return false;  // the copy raced with a stop or flush: it is not published
        }
        ring_advance_write(&g_buffer2, k);
        // The first sound need not wait for the period of silence the device has queued.
        restart = sink_frames_published_locked();
      }
      // Set under the lock, before any wait, so a sink that frees room afterwards finds that a
      // writer needs waking.
      sink_set_writer_waiting(k < bytes);
    }
    if (restart) sink_signal_restart();
    bytes -= k;
    source += k;
    if (bytes == 0) return true;
    if (!running()) return false;
    // Past the end of the storage the rest may fit at its start at once; otherwise wait
    // for the sink to free room.
    if (k == 0) g_event.wait(-1);
    if (!running()) return false;
  }
  return true;
}
