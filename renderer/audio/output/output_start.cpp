/*
 * Turns the engine's settings into one start record, picks the WASAPI or kernel-streaming back end
 * and starts it. The sink's hooks then go to whichever back end is active at the moment of each
 * call. output_start records what it launched in g_backend and g_started, and output_stop reads
 * both to close the same one. The cache path and the output hooks are set before the back end
 * starts, because its render thread may need them at once.
 */
#include "renderer/audio/output/output_start.h"

#include <mutex>

#include "renderer/audio/output/probe_cache.h"
#include "renderer/audio/output/render_cycle.h"
#include "renderer/audio/output/wasapi_output.h"
#include "renderer/audio/output/wdmks_output.h"
#include "renderer/base/buffer_log.h"
#include "renderer/pipeline/decoder_stage.h"

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultBuffer2 = 1024 * kMiB;
// Static storage, because the start record and the sink's start are handed a pointer to this list,
// not the list itself.
uint32_t g_rate_cap[kRateCapEntries];
bool g_started = false;
OutputBackend g_backend = OutputBackend::Wasapi;

// Must stay in descending order: build_rate_cap_list appends a rate when it is below the last one
// it took.
const uint32_t kStandardRates[] = {1536000, 1411200, 768000, 705600, 384000, 352800, 192000,
                                   176400,  96000,   88200,  48000,  44100,  32000,  24000,
                                   22050,   16000,   12000,  11025,  8000};

// A stream is open whose decoder has not yet announced its track's format.
bool decoder_format_pending() {
  // One lock covers both reads, so the stream id and its no-track state belong to the same moment.
  std::lock_guard<std::mutex> g(dec_lock());
  return dec_selected_id_locked() != 0 && dec_no_track_locked();
}

bool kernel_streaming() { return active_output_backend() == OutputBackend::KernelStreaming; }
void signal_format() { kernel_streaming() ? wdmks_signal_format() : wasapi_signal_format(); }
void signal_output_on() { kernel_streaming() ? wdmks_signal_output_on() : wasapi_signal_output_on(); }
// Kernel streaming keeps its pins running; only the shared-buffer client starts again.
void signal_restart() {
  if (!kernel_streaming()) wasapi_signal_restart();
}
uint32_t device_bits() { return kernel_streaming() ? wdmks_device_bits() : wasapi_device_bits(); }
}  // namespace

void output_fill_sink_hooks(SinkHooks& hooks) {
  hooks.signal_format = signal_format;
  hooks.signal_output_on = signal_output_on;
  hooks.signal_restart = signal_restart;
  hooks.device_bits = device_bits;
  hooks.load_capabilities = sink_load_capabilities;
}

void output_install_sink_hooks() {
  // Starts from the hooks now set, so entries this code does not fill, such as wake_controller,
  // survive.
  SinkHooks h = sink_hooks();
  output_fill_sink_hooks(h);
  sink_set_hooks(h);
}

bool output_start(const EngineSettings& s, OutputBackend& backend_out) {
  std::string device_text;
  backend_out = choose_output_backend(s.device ? s.device : "", device_text, wasapi_count_endpoints);
  OutputStartParams p;
  p.device = device_text;
  // The product is taken in 64 bits: 4096 MB is 4294967296 bytes, which 32 bits cannot hold. Zero
  // or less selects 1 GiB.
  p.buffer2_bytes = s.output_mb > 0 ? static_cast<uint64_t>(s.output_mb) * kMiB : kDefaultBuffer2;
  p.latency_ms = s.latency_ms;
  p.max_bit_depth = s.max_bit_depth;
  p.native = s.native_bit_depth ? 1 : 0;
  const bool capped = build_rate_cap_list(s.max_sample_rate, g_rate_cap);
  p.preset_rates = capped ? g_rate_cap : nullptr;
  p.no_probe = capped ? 1 : 0;
  p.idle_timeout_ms = s.idle_timeout_s * 1000;
  p.pin_cores = s.pin_cores != 0;
  probe_cache_set_path(s.probe_cache_path);
  OutputHooks hooks;
  hooks.format_pending = decoder_format_pending;
  out_set_hooks(hooks);
  g_backend = backend_out;
  g_started = backend_out == OutputBackend::KernelStreaming ? wdmks_start(s.log_level, p) : wasapi_start(s.log_level, p);
  return g_started;
}

void output_stop() {
  // Does nothing after a failed start or a second stop.
  if (g_started) g_backend == OutputBackend::KernelStreaming ? wdmks_stop() : wasapi_stop();
  g_started = false;
}

bool build_rate_cap_list(int32_t max_sample_rate, uint32_t (&list)[kRateCapEntries]) {
  for (auto& r : list) r = 0;
  if (max_sample_rate <= 0) return false;
  size_t n = 0;
  list[n++] = static_cast<uint32_t>(max_sample_rate);
  // At most 19 entries, so the list always ends with a zero.
  for (uint32_t rate : kStandardRates) {
    if (n >= kRateCapEntries - 1) break;
    // Strictly below, so a cap of 48000 is not listed twice. A cap of 50000 gives 50000, 48000,
    // 44100 and on down to 8000.
    if (rate < list[n - 1]) list[n++] = rate;
  }
  return true;
}
