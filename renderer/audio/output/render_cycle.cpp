/*
 * Holds the steps that do not depend on the back end, leaving a render thread to add its own
 * device calls. Data passes through g_sink: an OpenRequest is read from it before the open,
 * out_format_moved compares it again after the open, and out_format_changed after each pull
 * decides whether the session goes on. Access to g_sink is guarded by g_buffer2.lock. Most
 * functions here that use g_sink take that lock themselves and must not be called with it held;
 * out_format_changed and out_stamp_position rely on the caller's lock instead.
 */
#include "renderer/audio/output/render_cycle.h"

#include <atomic>
#include <mutex>

#include "renderer/base/buffer_log.h"
#include "renderer/base/core_pinning.h"
#include "renderer/audio/output/output_format.h"
#include "platform/time/clock.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"

namespace {
// Read without a lock, so it has to be set before the render thread starts, as output_start does.
OutputHooks g_hooks;
std::atomic<int> g_level{0};
std::atomic<double> g_time_scale{1.0};
}  // namespace

void out_set_hooks(const OutputHooks& hooks) { g_hooks = hooks; }

// Without an entry of its own the output wakes whom the sink wakes: the controller.
void out_engine_wake() {
  if (g_hooks.engine_wake) g_hooks.engine_wake();
  else if (auto wake = sink_hooks().wake_controller) wake();
}

// The output's lines go through the same gate as the sink's.
void out_set_log_level(int level) {
  g_level = level;
  buffer_log_set_level(level);
}
int out_log_level() { return g_level; }

// Zero, a negative scale or NaN falls back to 1.0.
void out_set_time_scale(double scale) { g_time_scale = scale > 0 ? scale : 1.0; }

int out_scaled_ms(int ms) {
  double v = ms * g_time_scale.load();
  // A positive wait does not shrink to zero, which would turn it into a busy poll: 500 ms at a
  // scale of 0.001 is 0.5 and becomes 1.
  return v < 1 && ms > 0 ? 1 : static_cast<int>(v);
}

void out_wait_for_format(platform::AudioEvent& format_event) {
  const uint64_t start = platform::monotonic_ms();
  const uint64_t budget = static_cast<uint64_t>(out_scaled_ms(kFormatWaitMs));
  // The hook is asked again after each wake, since a signal may be left from an earlier stream.
  // Each wait gets only what remains of the budget, so repeated signals cannot stretch it: woken
  // after 200 of 500 ms, the thread waits at most 300 more.
  while (g_hooks.format_pending && g_hooks.format_pending()) {
    uint64_t spent = platform::monotonic_ms() - start;
    if (spent >= budget) break;
    format_event.wait(static_cast<int>(budget - spent));
  }
  BUF_LOG_INFO("pre-open new_stream wait: %u ms (event-driven)",
              static_cast<unsigned>(platform::monotonic_ms() - start));
}

bool out_format_moved(uint32_t open_rate, bool native, uint32_t source_bits_at_open,
                      const char* stage) {
  uint32_t target, next_bits;
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    // With the output off no move is reported; out_format_changed ends the session after its first
    // pull instead.
    if (g_sink.output_state == OUTPUT_OFF) return false;
    // A next_rate of 0 means no new stream has set one, so the current rate counts.
    target = g_sink.next_rate ? g_sink.next_rate : g_sink.current_rate;
    next_bits = g_sink.next_bits;
  }
  if (target != open_rate) {
    BUF_LOG_INFO("decoder reports %u Hz, opened at %u Hz - closing before %s and retrying "
                "immediately",
                target, open_rate, stage);
    return true;
  }
  // A change of depth matters only in native mode, and 0 means the depth is not known. Opened for
  // 16 bits with 24 coming, a native device is closed and reopened; otherwise it stays open.
  if (native && next_bits != 0 && next_bits != source_bits_at_open) {
    BUF_LOG_INFO("decoder reports %u-bit native, opened for %u-bit - closing before %s and "
                "retrying immediately",
                next_bits, source_bits_at_open, stage);
    return true;
  }
  return false;
}

// Compares the current track's values, where out_format_moved looks at the next one's.
bool out_format_changed(uint32_t open_rate, bool native, uint32_t source_bits_at_open) {
  if (g_sink.output_state == OUTPUT_OFF) return true;
  if (g_sink.current_rate != open_rate) return true;
  return native && g_sink.current_bits != 0 && g_sink.current_bits != source_bits_at_open;
}

MmcssTask* out_mmcss_begin() {
  platform::audio::RenderPriority p = platform::audio::raise_render_priority();
  // A refusal is not an error for the session: the caller renders on at normal priority and may
  // pass the null to out_mmcss_end.
  if (!p.registered) {
    BUF_LOG_WARN("could not register render thread with MMCSS (error %lu) - running at normal "
                "priority",
                static_cast<unsigned long>(p.error));
    return nullptr;
  }
  if (p.critical)
    BUF_LOG_INFO("render thread registered as MMCSS \"Pro Audio\" task (index %lu), priority "
                "critical",
                static_cast<unsigned long>(p.task_index));
  else
    BUF_LOG_INFO("render thread registered as MMCSS \"Pro Audio\" task (index %lu); critical "
                "priority refused (error %lu)",
                static_cast<unsigned long>(p.task_index), static_cast<unsigned long>(p.error));
  // The caller owns the task until out_mmcss_end reverts the priority and deletes it.
  return new MmcssTask{p};
}

void out_mmcss_end(MmcssTask* task) {
  if (!task) return;
  platform::audio::revert_render_priority(task->priority);
  delete task;
}

void out_stamp_position() {
  // Position and time are stamped together, so playback can be reckoned from one matching pair.
  // The tick keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days;
  // only unsigned differences of it make sense.
  g_sink.stamp_frames_played = g_sink.frames_played;
  g_sink.stamp_frame_count = 0;
  g_sink.stamp_tick = static_cast<uint32_t>(platform::monotonic_ms());
}

void out_clear_dry_periods() {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  g_sink.underruns = 0;
}

void out_session_end(const char* tag, const char* reason, uint32_t code, uint32_t packet_errors) {
  uint32_t underruns, rate;
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    // Read and zeroed under one lock, so no count is lost in between and the next session starts
    // from none. The logging waits until the lock is free.
    underruns = g_sink.underruns;
    g_sink.underruns = 0;
    rate = g_sink.current_rate;
  }
  if (reason)
    BUF_LOG_WARN("%s: %s (0x%lx) - closing device, will retry", tag, reason,
                static_cast<unsigned long>(code));
  else
    BUF_LOG_INFO("%s: output stopped or the next track needs %u Hz - closing device", tag, rate);
  if (underruns)
    BUF_LOG_WARN("%s: %u device periods ran out of audio while decoding was still running "
                "(padded with silence)",
                tag, underruns);
  if (packet_errors) BUF_LOG_WARN("%s: %u packets completed with an error", tag, packet_errors);
}

void out_set_gain(int32_t left, int32_t right) {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  g_sink.left_gain = left;
  g_sink.right_gain = right;
}

namespace {
constexpr int kRenderThreadCore = 3;
}  // namespace

void out_place_render_thread(bool pin_cores) {
  // The thread also waits at the priority it renders at: its wake from OUTPUT_OFF lies on
  // the way to the first sound, and an ordinary thread on a busy machine is woken
  // milliseconds late. Each session's registration is logged as before and, when it
  // ends, leaves the thread at this priority.
  platform::audio::raise_render_priority();
  if (!pin_cores) return;
  // A failed placement is only logged; the thread then runs on whatever core the system gives it.
  std::string why;
  if (pin_thread_to_core(kRenderThreadCore, why))
    BUF_LOG_INFO("render thread placed on core %u", static_cast<unsigned>(kRenderThreadCore));
  else
    BUF_LOG_WARN("render thread not placed on a core: %s", why.empty() ? "unknown" : why.c_str());
}

bool out_wait_output_wanted(platform::AudioEvent& stop, platform::AudioEvent& output_on,
                            const std::atomic<bool>& running) {
  for (;;) {
    int32_t state;
    {
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      state = g_sink.output_state;
    }
    // Tested before the state, so a stop wins even while output is wanted.
    if (!running) return false;
    if (state != OUTPUT_OFF) return true;
    // Waits without the lock, so other threads can change the state. A signal given after the
    // state was read stays set and ends this wait at once.
    platform::AudioEvent::wait_any({&stop, &output_on}, -1);
  }
}

bool out_take_reopen_flag(int backend) {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  // Taken and cleared in one step, so a request raised later counts as a new one for the next
  // open.
  bool reopen = g_sink.reopen_flags[backend];
  g_sink.reopen_flags[backend] = false;
  return reopen;
}

BitDepthPolicy out_start_options(const OutputStartParams& params) {
  if (params.latency_ms) BUF_LOG_INFO("target latency: %u ms", static_cast<unsigned>(params.latency_ms));
  BitDepthPolicy policy = make_bit_depth_policy(params.max_bit_depth, params.native != 0);
  if (policy.max_valid_bits)
    BUF_LOG_INFO("max bit depth: %u valid bits", static_cast<unsigned>(policy.max_valid_bits));
  BUF_LOG_INFO("bit depth playback option: %s", policy.native ? "native" : "always max");
  return policy;
}

bool out_sink_init(int log_level, const char* device, const OutputStartParams& params) {
  // The preset list goes along only when probing is off; otherwise the sink gets null.
  return sink_init(log_level, device, params.buffer2_bytes, params.no_probe ? params.preset_rates : nullptr,
                   static_cast<uint32_t>(params.idle_timeout_ms));
}

OpenRequest out_open_request() {
  // One lock for all three values, so rate, depth and DoP mark describe the same stream.
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  OpenRequest r;
  r.rate = g_sink.next_rate ? g_sink.next_rate : g_sink.current_rate;
  r.source_bits = g_sink.next_bits;
  r.dop = g_sink.next_dop;
  return r;
}

void out_set_current_rate(uint32_t rate) {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  g_sink.current_rate = rate;
}

void out_device_opened(uint32_t rate) {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  // Both change under one lock, so no reader holding it sees a running device still marked as
  // failed.
  g_sink.device_rate = rate;
  g_sink.device_failed = false;
}

std::string out_original_format(const OpenRequest& request) {
  // The DoP mark is tested first, as such a stream may carry a bit depth too. A plain 24-bit
  // source gives "24-bit".
  if (request.dop) return "DSD";
  if (request.source_bits) return std::to_string(request.source_bits) + "-bit";
  return "n/a";
}
