/*
 * Runs playback on one thread that sleeps until it is woken or a deadline passes, then steps
 * connection, decoder and output in turn under the engine lock. After those steps it opens at most
 * one stream with the lock released, and a generation count tells whether a reset overtook that
 * open. The next track is opened behind the current one once that one is decoded, and the slots
 * move up when the output reports the new track's start. Events are collected as flags under the
 * lock and delivered after it is released.
 */
#include "renderer/engine/controller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "platform/thread/wake_event.h"
#include "shared/log/process_log.h"

ControllerState g_ctl;

namespace {

// Negative also means "no deadline yet": code that shortens the wait tests for it first, because
// std::min would otherwise keep picking -1.
constexpr int64_t kWaitForever = -1;

// Taken before the decoder lock and the ring locks throughout this code, so a thread holding one
// of those must not wait for this one. It is not recursive.
std::mutex g_engine_lock;
platform::WakeEvent g_wake;
std::thread g_thread;
// Set when the thread body returns, so the stop can give up waiting after a while.
std::mutex g_done_lock;
// std::thread has no timed join, so the thread body reports its own end through g_done and this
// condition variable.
std::condition_variable g_done_cv;
bool g_done = false;
void (*g_flac_aligner)() = nullptr;
// The URL handed to a decoder's open stays valid until the next select.
std::string g_decoder_url;

uint32_t now_tick() { return static_cast<uint32_t>(tick_ms()); }

// Milliseconds from `since` to `tick` on the wrapping 32-bit tick. A mark set later in
// the same pass (the header accepted after the pass took its tick) counts as 0, not as
// almost 50 days.
int64_t elapsed_ms(uint32_t tick, uint32_t since) {
  // The signed difference survives the wrap: tick 10 with since 0xFFFFFFF6 gives 20. A mark 5 ms
  // ahead of the tick gives -5 and so 0.
  auto d = static_cast<int32_t>(tick - since);
  return d < 0 ? 0 : d;
}

// Detaches the connection from its track. Other fields, such as format_known, stream_broken and
// the range, keep their values.
void clear_connection() {
  g_connection.slot = kConnNone;
  g_connection.phase = kPhaseNone;
  g_connection.stream_ended = false;
  g_connection.decoder_started = false;
}

// The test and the threshold are set under one hold of Buffer1's lock, so the missing bytes cannot
// arrive between them unnoticed. If they are already there, the controller wakes itself for
// another pass.
void wake_when_buffered(uint64_t n) {
  bool now = false;
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    if (ring_readable(&g_buffer1) < n)
      g_reader.wake_at = n;
    else
      now = true;
  }
  if (now) engine_wake();
}

void advance() {
  ENGINE_INFO("now playing queued next track: %s", uri_for_log(g_ctl.next.stream.working_uri).c_str());
  g_ctl.current = g_ctl.next;
  g_ctl.current_decoded = g_ctl.next_decoded;
  clear_slot(g_ctl.next);
  g_ctl.next_prefetched = false;
  g_ctl.next_decoded = false;
  g_connection.redirect_count = 0;
  g_ctl.position_base_ms = 0;
  // A next stream that is still arriving or decoding now serves the current track, so step_decoder
  // must book its end and any failure to that slot.
  if (g_connection.slot == kConnNext) g_connection.slot = kConnCurrent;
  raise_events(kEventAdvanced);
}

// ---- what stream opening asks of the controller ----
StreamSlot* hook_slot(int which) { return which == kConnNext ? &g_ctl.next.stream : &g_ctl.current.stream; }
void hook_request_open(int which) {
  if (which == kConnNext) {
    g_ctl.open_next_requested = true;
    g_ctl.next_prefetched = false;
  } else {
    g_ctl.open_current_requested = true;
  }
}
void hook_reset_position_base() { g_ctl.position_base_ms = 0; }
void hook_dec_select(const DecoderChoice& choice) {
  DecoderParams p = choice.params;
  g_decoder_url = p.url ? p.url : "";
  // The copied parameters point at our own string, since the choice's pointer may not outlive this
  // call. An empty URL is passed on as null.
  p.url = g_decoder_url.empty() ? nullptr : g_decoder_url.c_str();
  if (choice.letter == kDecoderFlac && choice.sub_kind == kSubOggFlac) p.ogg_flac = 1;
  dec_select(choice.letter, &p);
}

void controller_thread() {
  int64_t wait = 0;
  for (;;) {
    g_wake.wait(static_cast<long>(wait));
    std::unique_lock<std::mutex> lk(g_engine_lock);
    // Tested after the wait and under the lock, so controller_stop only has to clear the flag and
    // wake the thread.
    if (!g_ctl.running) break;
    uint32_t tick = now_tick();
    int r = step_connection(tick);
    // The reader state may change in this step, and the decoder and output steps must work with
    // the newer value.
    r = align_flac_stream(tick, r);
    bool started = false;
    int32_t stage = DEC_IDLE;
    bool ok = step_decoder(r, started, stage);
    wait = kWaitForever;
    if (ok) {
      step_output(tick, r, started, stage, wait);
      // Woken only now that the output waits for its frames: a decoder that takes this
      // thread's processor on a busy machine would otherwise decode the whole track
      // before the pre-roll state is set, and the first sound would wait for this pass.
      if (started) dec_wake();
      if (g_connection.phase == kPhaseConnecting || g_connection.phase == kPhaseHeaderAccepted) {
        // Time-outs are only noticed when a pass runs, so the sleep is limited to what is left of
        // the header wait. An earlier deadline set by step_output wins.
        int64_t left = int64_t{kHeaderWaitMs} - elapsed_ms(tick, g_connection.phase_tick);
        left = std::max<int64_t>(left, 0);
        wait = wait < 0 ? left : std::min(wait, left);
      }
    } else {
      wait = 0;  // the current track just failed
    }

    int which = kConnNone;
    std::string uri;
    uint64_t start = 0, end = 0;
    // The current track goes first; a request for the next track stays set for a later pass. A
    // request step_output has just made is served in this same pass.
    if (g_ctl.open_current_requested && g_ctl.current.in_use) {
      g_ctl.open_current_requested = false;
      uri = g_ctl.current.stream.working_uri;
      if (g_connection.byte_offset_open) {
        start = g_connection.range_start;
        end = g_connection.range_end;
      }
      which = kConnCurrent;
    } else if (g_ctl.open_next_requested && g_ctl.next.in_use) {
      g_ctl.open_next_requested = false;
      uri = g_ctl.next.stream.working_uri;
      which = kConnNext;
    }
    // reset_pipeline raises this count. If it was 7 here and is 8 after the open, the pipeline was
    // reset meanwhile and the result belongs to nobody.
    uint32_t generation = g_ctl.open_generation;
    lk.unlock();
    flush_events();
    if (which == kConnNone) continue;

    // Runs without the engine lock, so other threads can still change the state while the open
    // takes its time. That is why the URI and range were copied to locals.
    bool opened = open_stream(uri.c_str(), start, end);
    lk.lock();
    if (generation == g_ctl.open_generation) {
      if (opened) {
        g_connection.slot = which;
        g_connection.phase = kPhaseConnecting;
        // Stamped after the open returns, so the time spent opening does not count against the
        // header wait.
        g_connection.phase_tick = now_tick();
        g_connection.stream_ended = false;
        g_connection.decoder_started = false;
        // From here on, the next track start the output reports makes check_track_started advance
        // to this slot.
        if (which == kConnNext) g_ctl.next_prefetched = true;
      } else if (which == kConnNext) {
        ENGINE_WARN("next track dropped: %s (%s)", "unable to open", uri_for_log(g_ctl.next.stream.working_uri).c_str());
        clear_slot(g_ctl.next);
        g_ctl.next_prefetched = false;
        g_ctl.next_decoded = false;
        g_ctl.open_next_requested = false;
      } else {
        ENGINE_WARN("playback failed: %s (%s)", "unable to open", uri_for_log(g_ctl.current.stream.working_uri).c_str());
        reset_pipeline();
        raise_events(kEventStateChanged);
        g_ctl.failed = true;
        g_ctl.state = kStateStopped;
      }
    } else if (opened) {
      // Closing the stale stream and emptying Buffer1 keeps its bytes from being taken for the
      // start of the following stream.
      net_close();  // the slot was reset while the open was under way
      ring_reset(&g_buffer1);
    }
    lk.unlock();
    flush_events();
    wait = 0;  // the next pass sets the header time-out of the new connection
  }
}

}  // namespace

std::mutex& engine_lock() { return g_engine_lock; }

void engine_wake() { g_wake.set(); }

void controller_set_flac_aligner(void (*align)()) { g_flac_aligner = align; }

// The caller holds the engine lock. Flags are merged, so two state changes before a flush reach
// the callback as one.
void raise_events(uint32_t flags) { g_ctl.pending_events |= flags; }

void set_play_state(int32_t state) {
  if (g_ctl.state != state) {
    g_ctl.state = state;
    raise_events(kEventStateChanged);
  }
}

void clear_slot(TrackSlot& slot) { slot = TrackSlot{}; }

// Everything learned of an earlier track is cleared first. An empty URI leaves the slot unused,
// and overlong strings are cut rather than refused.
void fill_slot(TrackSlot& slot, const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  clear_slot(slot);
  slot.uri_as_set = uri.substr(0, kMaxUriLength);
  slot.stream.working_uri = slot.uri_as_set;
  slot.stream.content_type = content_type.substr(0, kMaxContentTypeLength);
  slot.duration_ms = duration_ms;
  slot.in_use = !slot.uri_as_set.empty();
}

// Clears the whole state, running flag included, and then connects the stages' wake-ups to the
// controller. It must therefore come before controller_start.
void controller_init(EngineEventCallback callback, void* context) {
  {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    g_ctl = ControllerState{};
    g_connection = StreamConnection{};
    g_ctl.callback = callback;
    g_ctl.context = context;
  }
  StreamOpenHooks hooks;
  hooks.slot = hook_slot;
  hooks.fail_current = fail_current;
  hooks.drop_next = drop_next;
  hooks.request_open = hook_request_open;
  hooks.reset_position_base = hook_reset_position_base;
  hooks.decoder_available = decoder_available;
  hooks.dec_select = hook_dec_select;
  stream_open_set_hooks(hooks);
  ReaderHooks reader;
  reader.wake_controller = engine_wake;
  reader.wake_decoder = dec_wake;
  reader_set_hooks(reader);
  SinkHooks sink = sink_hooks();  // the output's entries stay
  sink.wake_controller = engine_wake;
  sink.wake_decoder = dec_wake;
  sink.decoder_running = dec_running;
  sink_set_hooks(sink);
  dec_set_controller_wake(engine_wake);
}

// The running flag is set before the thread exists, because the first pass leaves the loop if it
// finds it false. g_done is cleared so that controller_stop does not see the end of an earlier
// run.
bool controller_start() {
  {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    g_ctl.running = true;
  }
  {
    std::lock_guard<std::mutex> lk(g_done_lock);
    g_done = false;
  }
  try {
    g_thread = std::thread([] {
      controller_thread();
      std::lock_guard<std::mutex> lk(g_done_lock);
      g_done = true;
      g_done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    // Without a thread nothing would ever set g_done, and controller_stop would wait out its full
    // time.
    g_ctl.running = false;
    return false;
  }
  return true;
}

// A second call finds running already false and does nothing. The caller must not hold the engine
// lock, which the thread needs to finish its pass.
void controller_stop() {
  bool was_running;
  {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    was_running = g_ctl.running;
    g_ctl.running = false;
  }
  if (was_running) {
    engine_wake();
    bool done;
    {
      std::unique_lock<std::mutex> lk(g_done_lock);
      done = g_done_cv.wait_for(lk, std::chrono::milliseconds(kControllerJoinMs), [] { return g_done; });
    }
    // A std::thread still joinable when destroyed terminates the process, so it is either joined
    // or detached here.
    if (g_thread.joinable()) {
      if (done)
        g_thread.join();
      else
        g_thread.detach();  // still inside an open; the process is ending anyway
    }
  }
}

void controller_reset() {
  std::lock_guard<std::mutex> lk(g_engine_lock);
  reset_pipeline();
}

// Takes a stream from accepted header to chosen decoder. With an unknown format it waits for
// enough bytes to sniff; with a known one it waits only if FLAC alignment is needed. The result is
// the reader state the rest of the pass should use.
int align_flac_stream(uint32_t tick, int r) {
  if (g_connection.phase != kPhaseHeaderAccepted) return r;
  uint64_t c;
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    c = ring_readable(&g_buffer1);
  }
  // Nothing more is expected in these states, so a 20-byte stream goes on to choose_decoder
  // instead of waiting for 64 bytes.
  bool ended = g_connection.stream_ended || r < READER_HEADERS;
  if (!g_connection.format_known) {
    if (c >= kSniffBytes || ended) {
      choose_decoder();
      std::lock_guard<std::mutex> lk(g_buffer1.lock);
      // Read again because choosing a decoder can change the reader, and step_decoder must not act
      // on the earlier state.
      return g_reader.state;
    }
    if (elapsed_ms(tick, g_connection.phase_tick) > kDataWaitMs) {
      give_up_stream("no data from server");
      return READER_IDLE;
    }
    wake_when_buffered(kSniffBytes);
    return r;
  }
  // The synthesised header counts too: with 42 header bytes the wait is for 42 + 65536 = 65578
  // bytes in Buffer1.
  uint64_t need = g_connection.seek_header.size() + kFlacAlignBytes;
  if (g_connection.flac_alignment_needed && c < need && !ended) {
    if (elapsed_ms(tick, g_connection.phase_tick) <= kSeekAlignWaitMs) {
      wake_when_buffered(need);
      return r;
    }
    net_close();
    fail_current("no data from server after seek");
    return READER_IDLE;
  }
  // Called with Buffer1's lock released, and once per restart because the flag is cleared next. If
  // the stream has ended, it may run with fewer bytes than were asked for.
  if (g_connection.flac_alignment_needed && g_flac_aligner) g_flac_aligner();
  g_connection.flac_alignment_needed = false;
  g_connection.phase = kPhaseDecoderChosen;
  g_connection.phase_tick = tick;
  g_connection.decoder_started = false;
  return r;
}

// Under the decoder lock it starts an opened decoder or collects a finished one; the track is
// settled after that lock is released, because keep_format_info takes it again. False means the
// current track failed and the pipeline is already reset.
bool step_decoder(int& r, bool& started, int32_t& stage) {
  started = false;
  bool finished = false, decoded_something = false;
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    int32_t st = dec_state_locked();
    // decoder_started limits this to one start per connection. A stream that has already ended
    // also qualifies, so a short file that arrived whole is still decoded.
    if (g_connection.phase == kPhaseDecoderChosen && !g_connection.decoder_started && st == DEC_OPENED &&
        (r == READER_STARTED || g_connection.stream_ended)) {
      dec_set_state_locked(DEC_RUNNING);
      st = DEC_RUNNING;
      g_connection.decoder_started = true;
      started = true;
    }
    if (st == DEC_ENDED || st == DEC_FAILED) {
      if (st == DEC_FAILED) ENGINE_WARN("decoder reported an error");
      // Asked before the state goes back to idle. A decoder that fails after delivering some audio
      // counts as having decoded, so the track plays what it got.
      decoded_something = !dec_no_track_locked();
      dec_set_state_locked(DEC_IDLE);
      st = DEC_IDLE;
      finished = true;
    }
    stage = st;
    // The MP4 decoder tells ALAC from AAC once it has opened the codec, publishing it
    // under the decoder lock held here.
    TrackSlot* served = g_connection.slot == kConnCurrent ? &g_ctl.current
                        : g_connection.slot == kConnNext  ? &g_ctl.next
                                                          : nullptr;
    const Mp4SeekInfo& mp4 = mp4_seek_info();
    // With a known format the codec name is left alone. strnlen stops at the end of the array even
    // if there is no terminator.
    if (served && served->stream.decoder_letter == kDecoderMp4 && !g_connection.format_known &&
        mp4.codec[0])
      served->stream.codec_name.assign(mp4.codec, strnlen(mp4.codec, sizeof mp4.codec));
  }
  if (!finished) return true;

  // The decoder is done with the stream; a reader still filling Buffer1 is not needed.
  if (r > READER_ENDED) {
    net_close();
    // step_output's end-of-track test needs a state no higher than READER_ENDED, so the local copy
    // has to follow the close.
    r = READER_IDLE;
  }
  if (g_connection.slot == kConnCurrent) {
    // Copied into the slot now, because the decoder and the connection are reused for the next
    // track while this one is still playing.
    keep_format_info(g_ctl.current);
    g_ctl.current.stream_broken = g_connection.stream_broken;
    clear_connection();
    if (!decoded_something) {
      fail_current("nothing decoded");
      return false;
    }
    // Lets step_output request the opening of the next track.
    g_ctl.current_decoded = true;
  } else if (g_connection.slot == kConnNext) {
    keep_format_info(g_ctl.next);
    g_ctl.next.stream_broken = g_connection.stream_broken;
    clear_connection();
    if (decoded_something)
      g_ctl.next_decoded = true;
    else
      drop_next("nothing decoded");
  } else {
    clear_connection();
  }
  return true;
}

// Decides under Buffer2's lock and acts after releasing it, because fail_current and
// reset_pipeline take that lock themselves. check_track_started runs first, so that a track change
// is done before the slots are examined.
void step_output(uint32_t tick, int r, bool started, int32_t stage, int64_t& wait) {
  check_track_started();
  bool end_of_track = false, gone = false, wake_output = false, restart = false;
  uint32_t idle_timeout, idle_tick;
  int32_t output_state;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    // A paused output stays as it is, and so does a running one: there the new track's frames
    // simply follow those already in Buffer2.
    if (started && g_ctl.state != kStatePaused &&
        (g_sink.output_state == OUTPUT_OFF || g_sink.output_state == OUTPUT_IDLE)) {
      if (g_sink.output_state == OUTPUT_OFF) {
        ENGINE_INFO("output.state leaving OUTPUT_OFF via %s -> %d, waking render thread", "start of decode",
                    OUTPUT_PREROLL);
        wake_output = true;
      }
      g_sink.output_state = OUTPUT_PREROLL;
      // The decoder may have buffered the whole pre-roll before this pass.
      restart = sink_frames_published_locked();
    }
    // An empty Buffer2 alone could be a mere underrun. The track is over only when reader, decoder
    // and connection are idle too and no open is requested.
    if (g_sink.output_state == OUTPUT_RUNNING && ring_readable(&g_buffer2) == 0 && r <= READER_ENDED &&
        stage == DEC_IDLE && g_connection.phase == kPhaseNone && !g_ctl.open_current_requested &&
        !g_ctl.open_next_requested) {
      g_sink.idle_tick = tick;
      g_sink.output_state = OUTPUT_IDLE;
      end_of_track = true;
    }
    // A time-out of 0 keeps the output on. The comparison is strict: with 5000 ms, the output goes
    // off at 5001.
    if (g_sink.output_state == OUTPUT_IDLE && g_sink.idle_timeout_ms != 0 && g_ctl.state == kStateStopped &&
        elapsed_ms(tick, g_sink.idle_tick) > g_sink.idle_timeout_ms)
      g_sink.output_state = OUTPUT_OFF;
    gone = g_sink.device_lost;
    // Cleared in the same lock hold, so one loss is handled once. A loss while stopped is dropped
    // without failing a track.
    g_sink.device_lost = false;
    copy_output_snapshot_locked();
    idle_timeout = g_sink.idle_timeout_ms;
    idle_tick = g_sink.idle_tick;
    output_state = g_sink.output_state;
  }
  // The render thread's own wake-up may take Buffer2's lock, so it is called outside it.
  if (wake_output) sink_signal_output_on();
  if (restart) sink_signal_restart();

  if (gone && g_ctl.state != kStateStopped) {
    fail_current("DAC unplugged");
    return;
  }
  if (end_of_track) {
    ENGINE_INFO("end of track");
    if (g_ctl.current.stream_broken) {
      // Played as far as it arrived; the queued track stays queued, as after any failure.
      fail_current("stream closed unexpectedly");
    } else if (g_ctl.next.in_use && !g_ctl.next_prefetched) {
      // The queued track was never opened behind the current one, so it starts from an empty
      // pipeline. The open request has to come after the reset, which clears it.
      reset_pipeline();
      g_ctl.current = g_ctl.next;
      clear_slot(g_ctl.next);
      g_ctl.position_base_ms = 0;
      g_ctl.open_current_requested = true;
      set_play_state(kStateBuffering);
      raise_events(kEventAdvanced);
    } else {
      g_ctl.track_started = false;
      g_ctl.current_decoded = false;
      g_ctl.position_base_ms = 0;
      set_play_state(kStateStopped);
    }
  } else if (g_ctl.next.in_use && !g_ctl.next_prefetched && !g_ctl.open_next_requested && g_ctl.track_started &&
             g_ctl.current_decoded && !g_ctl.current.stream_broken && g_connection.slot == kConnNone &&
             (g_ctl.state == kStatePlaying || g_ctl.state == kStatePaused)) {
    // Opened only once the current stream is decoded to its end, so the next track's
    // frames follow the current track's in Buffer2.
    g_ctl.open_next_requested = true;
  }
  if (output_state == OUTPUT_IDLE && idle_timeout != 0 && g_ctl.state == kStateStopped) {
    auto since = static_cast<int32_t>(tick - idle_tick);
    // The added 1 makes the next pass land past the strict limit above. With a 5000 ms time-out,
    // 1200 ms idle leaves 3801, a mark at or after the tick leaves 5001, and 6000 ms idle leaves
    // 0.
    int64_t left = since <= 0                                  ? int64_t{idle_timeout} + 1
                   : static_cast<uint32_t>(since) > idle_timeout ? 0
                                                                 : int64_t{idle_timeout} - since + 1;
    wait = wait < 0 ? left : std::min(wait, left);
  }
}

// The fields are copied as one set, so position_ms does not pair the frame count of one moment
// with the tick of another.
void copy_output_snapshot_locked() {
  OutputSnapshot& s = g_ctl.snapshot;
  s.frames_played = g_sink.stamp_frames_played;
  s.frame_count = g_sink.stamp_frame_count;
  s.stamp_tick = g_sink.stamp_tick;
  s.track_start_tick = g_sink.track_start_tick;
  s.rate = g_sink.current_rate;
  s.bits = g_sink.current_bits;
  s.dop = g_sink.current_dop;
}

// The first start after a reset belongs to the current track and ends buffering. A later one, with
// the next track prefetched, means the output has reached that track's frames. A paused state
// stays paused.
void check_track_started() {
  bool was;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    was = g_sink.track_started;
    // Cleared in the same lock hold as the read, so a start reported afterwards is kept for the
    // next pass.
    g_sink.track_started = false;
    if (was) copy_output_snapshot_locked();
  }
  if (!was) return;
  ENGINE_INFO("track start sample rate: %u%s", g_ctl.snapshot.rate, g_ctl.snapshot.dop ? " (DoP)" : "");
  if (g_ctl.snapshot.bits != 0) ENGINE_INFO("track start bit depth: %u", g_ctl.snapshot.bits);
  if (!g_ctl.track_started) {
    g_ctl.track_started = true;
    if (g_ctl.state == kStateBuffering) set_play_state(kStatePlaying);
  } else if (g_ctl.next_prefetched) {
    advance();
  }
}

// Works from the snapshot; the caller holds the engine lock. With 96000 frames played, a frame
// count of 4800 and a rate of 48000, 91200 frames give 1900 ms; a snapshot 40 ms old makes it
// 1940, plus the position base.
uint32_t position_ms() {
  if (g_ctl.state == kStatePaused) return g_ctl.paused_position_ms;
  if (g_ctl.state == kStateStopped) return 0;
  if (!g_ctl.track_started) return g_ctl.position_base_ms;
  const OutputSnapshot& s = g_ctl.snapshot;
  uint32_t now = now_tick();
  uint64_t played = 0;
  // A negative count turns into a huge unsigned value, so the test below fails and the played time
  // stays 0.
  auto counted = static_cast<uint64_t>(static_cast<int64_t>(s.frame_count));
  if (s.rate != 0 && s.frames_played > counted) {
    played = (s.frames_played - counted) * 1000 / s.rate;
    // The snapshot's age bridges the time between passes, but is capped at 500 ms so that the
    // position does not run on while the output stalls.
    played += std::min<uint32_t>(now - s.stamp_tick, kPositionStampSlackMs);
  }
  // Upper bound: a track cannot have played longer than the time since it started. The 32-bit
  // subtraction handles the tick's wrap before the value is widened.
  uint64_t since_start = now - s.track_start_tick;
  return g_ctl.position_base_ms + static_cast<uint32_t>(std::min(played, since_start));
}

// Stops each stage and discards an open under way by raising the generation. The caller holds the
// engine lock but no decoder or ring lock. Slots, playback state and position base are left for
// the caller to set.
void reset_pipeline() {
  ++g_ctl.open_generation;
  g_connection.redirect_count = 0;
  g_ctl.open_current_requested = false;
  g_ctl.open_next_requested = false;
  dec_stop();
  sink_flush();
  // The stream is closed before Buffer1 is emptied; otherwise late bytes could land in the fresh
  // buffer.
  net_close();
  ring_reset(&g_buffer1);
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    // A start reported but not yet collected would otherwise be credited to the following track.
    g_sink.track_started = false;
    g_sink.track_start_mark = nullptr;
  }
  clear_connection();
  g_ctl.track_started = false;
  g_ctl.current_decoded = false;
  g_ctl.next_prefetched = false;
  g_ctl.next_decoded = false;
}

// The queued track stays in its slot. The event is raised directly, not through set_play_state, so
// a failure is reported even if the state was already stopped.
void fail_current(const char* reason) {
  ENGINE_WARN("playback failed: %s (%s)", reason, uri_for_log(g_ctl.current.stream.working_uri).c_str());
  reset_pipeline();
  raise_events(kEventStateChanged);
  g_ctl.failed = true;
  g_ctl.state = kStateStopped;
}

// Does not touch the connection; step_decoder and give_up_stream detach it before they call this.
void drop_next(const char* reason) {
  ENGINE_WARN("next track dropped: %s (%s)", reason, uri_for_log(g_ctl.next.stream.working_uri).c_str());
  clear_slot(g_ctl.next);
  g_ctl.next_prefetched = false;
  g_ctl.next_decoded = false;
  g_ctl.open_next_requested = false;
}

// Failure of a prefetched stream costs only the queued track, and the current one plays on from
// what is buffered.
void give_up_stream(const char* reason) {
  net_close();
  if (g_connection.slot == kConnNext) {
    clear_connection();
    drop_next(reason);
  } else {
    fail_current(reason);
  }
}

// Must be called without the engine lock, which it takes briefly. The callback runs outside it and
// may therefore call back into functions that lock it. Flags are taken and zeroed together, so
// none is delivered twice.
void flush_events() {
  uint32_t flags;
  EngineEventCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    flags = g_ctl.pending_events;
    g_ctl.pending_events = 0;
    cb = g_ctl.callback;
    ctx = g_ctl.context;
  }
  if (flags && cb) cb(flags, ctx);
}

// Must be called without the decoder lock. Only the entry for the slot's own decoder is filled,
// and its valid flag follows what that decoder reported, so an early failure does not pass for
// usable seek data.
void keep_format_info(TrackSlot& slot) {
  if (g_connection.format_known) return;  // a seek restart brought its format along
  std::lock_guard<std::mutex> lk(dec_lock());
  if (slot.stream.decoder_letter == kDecoderFlac) {
    slot.format.flac = flac_seek_info();
    slot.format.flac_valid = slot.format.flac.have_streaminfo != 0;
  } else if (slot.stream.decoder_letter == kDecoderMp4) {
    slot.format.mp4 = mp4_seek_info();
    slot.format.mp4_valid = slot.format.mp4.valid != 0;
  } else if (slot.stream.decoder_letter == kDecoderPcm) {
    slot.format.pcm = pcm_seek_info();
    slot.format.pcm_valid = slot.format.pcm.valid != 0;
  } else if (slot.stream.decoder_letter == kDecoderDsd) {
    slot.format.dsd = dsd_seek_info();
    slot.format.dsd_valid = slot.format.dsd.valid != 0;
  }
}
