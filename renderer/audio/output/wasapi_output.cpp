/*
 * Plays the sink's audio on an endpoint opened exclusively and driven by its buffer event, and
 * probes what a device accepts. wasapi_start prepares g_w and launches one render thread, which
 * loops: wait until output is wanted, open, render period by period, close. Other threads reach it
 * through the events in g_w, and it touches g_sink under g_buffer2.lock. Probes activate clients
 * of their own, but fill the table that the next open negotiates with. At the end the hot-plug
 * watch stops first, then the thread, and then the events are freed.
 */
#include "renderer/audio/output/wasapi_output.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "renderer/audio/output/format_negotiation.h"
#include "renderer/audio/output/hotplug_watch.h"
#include "renderer/audio/output/probe_cache.h"
#include "renderer/audio/output/render_cycle.h"
#include "renderer/base/core_pinning.h"
#include "renderer/base/buffer_log.h"
#include "platform/time/clock.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/probe_lock.h"
#include "renderer/base/ring_buffer.h"

using platform::AudioEvent;
using platform::audio::EndpointPtr;
using platform::audio::EndpointState;
using platform::audio::ExclusiveClient;
using platform::audio::Hns;
using platform::audio::kAudioBufferSizeNotAligned;
using platform::audio::kAudioDeviceInvalidated;
using platform::audio::kAudioOk;

namespace {

// Periods are counted in units of 100 ns, so 3 ms is 30000.
constexpr Hns kHnsPerMs = 10000;
constexpr Hns kHnsPerSecond = 10000000;

// While the render thread runs, the endpoint, the client and the figures of the open format belong
// to it. Other threads signal the events, clear running to stop it, and read the atomics open and
// open_bits.
struct WasapiState {
  EndpointPtr endpoint;  // the configured device, cached across opens
  std::unique_ptr<ExclusiveClient> client;
  std::unique_ptr<AudioEvent> buffer_event;  // created after the first Initialize, kept
  std::unique_ptr<AudioEvent> stop_event, output_on_event, format_event, restart_event, thread_done;
  std::thread thread;
  std::string device_text = kDefaultDevice;
  int32_t latency_ms = 0;
  BitDepthPolicy policy;
  FormatSupportTable table;
  bool pin_cores = false;
  uint32_t buffer_frames = 0, open_rate = 0, source_bits_at_open = 0;
  std::atomic<uint32_t> open_bits{0};  // read by the status request
  uint32_t container_bytes = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> open{false};
  // The device was missing (not found, or lost) since its capabilities were last read:
  // the open that finds it again reads them, whether or not the hot-plug watch has
  // reported the arrival yet (it does so only after its quiet window, and an open retry
  // may come first).
  bool missing = false;
};
WasapiState g_w;

// The client being opened, reached by the format test during negotiation.
ExclusiveClient* g_opening_client = nullptr;

void release_clients() {
  g_w.client.reset();
  // A borrowed pointer into g_w.client: left set, it would let wasapi_try_format call a destroyed
  // client.
  g_opening_client = nullptr;
  // The exchange makes repeated calls harmless and clears device_rate only if a device was really
  // open. The sink lock is taken here, so callers must not hold it.
  if (g_w.open.exchange(false)) {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    g_sink.device_rate = 0;
  }
}

void set_device_failed() {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  // out_device_opened clears this after the next successful open.
  g_sink.device_failed = true;
}

bool test_format(ExclusiveClient& c, uint32_t rate, uint32_t valid, bool packed) {
  WaveFormat f;
  out_fill_format(f, rate, valid, packed);
  return c.format_supported(to_pcm_format(f));
}

// Finds the endpoint (again when it left or on a reopen) and activates a client on it.
bool activate_endpoint(bool reopen) {
  const char* device_text = g_w.device_text.c_str();
  if (g_w.endpoint && !reopen && g_w.endpoint->state() != EndpointState::Active) {
    BUF_LOG_INFO("cached device %s no longer active - re-resolving", device_text);
    g_w.endpoint.reset();
    // Remembered so that the open which finds the device again also reads its capabilities anew.
    g_w.missing = true;
  }
  if (!g_w.endpoint) {
    // Finding nothing is not final: the render thread pauses for kOpenRetryMs and tries again.
    g_w.endpoint = wasapi_find_endpoint(g_w.device_text);
    if (!g_w.endpoint) {
      BUF_LOG_INFO("device %s not currently available", device_text);
      g_w.missing = true;
      set_device_failed();
      return false;
    }
  }
  // Returns nothing, even when the limit ran out with sessions still active; the calls that follow
  // show whether the device can be had.
  wait_sessions_inactive(g_w.endpoint, kSessionWaitMs, *g_w.stop_event);

  uint32_t hr = g_w.endpoint->activate(g_w.client);
  if (hr != kAudioOk) {
    BUF_LOG_WARN("Activate failed: 0x%x", hr);
    set_device_failed();
    // The endpoint is dropped too, so the next attempt looks the device up afresh.
    g_w.endpoint.reset();
    release_clients();
    return false;
  }
  // Set before the negotiation, which tests formats on this client through wasapi_try_format.
  g_opening_client = g_w.client.get();
  return true;
}

// Initializes the client at the configured latency (at least the device's minimum
// period), once more with the buffer-aligned period when the device asks for it, and
// takes its buffer, event and render service.
bool initialize_client(const WaveFormat& format, uint32_t rate) {
  const int32_t latency = g_w.latency_ms ? g_w.latency_ms : kDefaultLatencyMs;
  // A configured 2 ms is 20000 units; if the device's minimum is 30000, that is used. Should the
  // query fail, the configured period stands.
  Hns period = static_cast<Hns>(latency) * kHnsPerMs;
  Hns def = 0, min = 0;
  if (g_w.client->device_period(def, min) == kAudioOk && min > period) {
    period = min;
    BUF_LOG_INFO("latency %u ms is below the device's minimum period (%.2f ms) - using the minimum",
                static_cast<unsigned>(latency), static_cast<double>(min) / kHnsPerMs);
  }
  const platform::audio::PcmFormat pcm = to_pcm_format(format);
  uint32_t hr = g_w.client->initialize(period, pcm);
  // In this case the client can still tell the aligned buffer size, so it is asked before the
  // release. A client whose Initialize failed this way cannot be used again, hence the second
  // activation. There is one such retry; a further refusal fails the open.
  if (hr == kAudioBufferSizeNotAligned) {
    uint32_t frames = 0;
    g_w.client->buffer_size(frames);
    release_clients();
    // Turns the aligned frame count back into a period, rounded to the nearest unit: 448 frames at
    // 44100 Hz are 101587.3 units, so 101587.
    period = static_cast<Hns>(static_cast<double>(kHnsPerSecond) * frames / rate + 0.5);
    hr = g_w.endpoint->activate(g_w.client);
    if (hr != kAudioOk) {
      BUF_LOG_WARN("Activate failed after the buffer alignment retry: 0x%x", hr);
      set_device_failed();
      release_clients();
      return false;
    }
    g_opening_client = g_w.client.get();
    hr = g_w.client->initialize(period, pcm);
  }
  if (hr != kAudioOk) {
    BUF_LOG_WARN("Initialize failed: 0x%x", hr);
    set_device_failed();
    release_clients();
    return false;
  }
  // Kept for the whole session: each period asks for and fills exactly this many frames.
  g_w.client->buffer_size(g_w.buffer_frames);
  if (!g_w.buffer_event) g_w.buffer_event = std::make_unique<AudioEvent>(false);
  // An event-driven client must have its event before it is started.
  g_w.client->set_event(g_w.buffer_event.get());
  hr = g_w.client->render_service();
  if (hr != kAudioOk) {
    BUF_LOG_WARN("GetService failed: 0x%x", hr);
    set_device_failed();
    release_clients();
    return false;
  }
  return true;
}

// The DAC came back: what it accepts may have changed with it.
void refresh_capabilities(const char* device_text) {
  // Probed into local lists, so the slow device calls run without the sink lock and a failed probe
  // leaves the sink's lists unchanged.
  uint32_t rates[kSinkRateSlots] = {}, depths[kSinkBitSlots] = {};
  probe_lock();  // after a time-out the probe goes ahead anyway
  // The variant without locking, because the probe lock is already taken here.
  bool ok = wasapi_probe_unlocked(device_text, rates, depths, false);
  probe_unlock();
  if (!ok) return;
  {
    // Both lists are replaced under one lock, so the sink does not see new rates beside old
    // depths.
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    std::memcpy(g_sink.supported_rates, rates, sizeof rates);
    std::memcpy(g_sink.supported_bits, depths, sizeof depths);
  }
  probe_cache_write(device_text, backend_cache_letter(OutputBackend::Wasapi), rates, depths, &g_w.table);
  sink_set_device_ready(true);
  BUF_LOG_INFO("refreshed supported rates/bits from real device %s (hot-plug)", device_text);
}

bool wasapi_open_device(bool reopen) {
  const char* device_text = g_w.device_text.c_str();
  if (!activate_endpoint(reopen)) return false;

  // Read after activate_endpoint, which may have waited for other sessions, so the request is as
  // recent as it can be.
  const OpenRequest request = out_open_request();
  const uint32_t rate = request.rate;
  WaveFormat format;
  uint32_t bits = 0;
  if (!out_negotiate(rate, g_w.policy, g_w.table, wasapi_try_format, device_text, format, bits)) {
    BUF_LOG_WARN("format not supported at %u Hz on %s", rate, device_text);
    set_device_failed();
    release_clients();
    return false;
  }
  g_w.open_bits = bits;
  g_w.source_bits_at_open = request.source_bits;
  // The size of a sample in the buffer, not its valid bits: 24 valid bits in a 32-bit container
  // take 4 bytes.
  g_w.container_bytes = format.bits_per_sample / 8;
  // out_format_changed compares this rate with open_rate after each pull, so it has to match
  // before the first one.
  out_set_current_rate(rate);
  if (!initialize_client(format, rate)) return false;

  g_w.open_rate = rate;
  // Set only once the client is initialized. Until then wasapi_device_bits reports 0, although
  // open_bits is already filled.
  g_w.open = true;
  out_device_opened(rate);
  std::string name;
  endpoint_friendly_name(g_w.endpoint, name);
  BUF_LOG_INFO("opened %s exclusive/event-driven at %u Hz, %u valid bits, %u frame buffer "
              "(original: %s)",
              name.c_str(), rate, bits, g_w.buffer_frames, out_original_format(request).c_str());
  // Runs after the open, so it costs nothing on an ordinary track change. The mark is cleared even
  // if the probe fails: one attempt for each return of the device.
  if (reopen || g_w.missing) refresh_capabilities(device_text);
  g_w.missing = false;
  return true;
}

// One period from the sink into the device's buffer; false with `reason` and `code` set
// when the device refused it. `changed`: the loop must end for a new format.
bool render_period(ExclusiveClient& c, bool& changed, const char*& reason, uint32_t& code) {
  uint8_t* data = nullptr;
  // Asked for before the sink lock is taken, so a slow driver does not hold up the threads that
  // fill the sink.
  uint32_t hr = c.get_buffer(g_w.buffer_frames, data);
  if (hr != kAudioOk) {
    reason = "GetBuffer failed";
    code = hr;
    return false;
  }
  {
    // Stamp, pull and format check share one lock, so no other thread can change the sink between
    // them.
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    out_stamp_position();
    uint8_t sink_changed = 0;
    sink_pull(data, g_w.buffer_frames, g_w.container_bytes, &sink_changed);
    changed = out_format_changed(g_w.open_rate, g_w.policy.native, g_w.source_bits_at_open) ||
              sink_changed;
  }
  // A buffer obtained must be given back, so this happens even when the pull has just reported a
  // change; the loop ends afterwards.
  hr = c.release_buffer(g_w.buffer_frames, false);
  if (hr != kAudioOk) {
    reason = "ReleaseBuffer failed";
    code = hr;
    return false;
  }
  return true;
}

// Returns true only when the device was lost.
bool wasapi_render_loop() {
  ExclusiveClient& c = *g_w.client;
  const char* reason = nullptr;
  uint32_t code = 0;
  bool changed = false;
  // The first period is already the sink's: audio ready at the open plays at once.
  g_w.restart_event->reset();
  if (!render_period(c, changed, reason, code)) {
    BUF_LOG_WARN("unable to fill the first period");
    return false;
  }
  if (c.start() != kAudioOk) {
    BUF_LOG_WARN("unable to start audio client");
    return false;
  }
  out_clear_dry_periods();
  const int wait_ms = out_scaled_ms(kBufferEventWaitMs);
  while (!changed) {
    // The results below follow this order: 0 is stop, 1 the buffer event, 2 a restart; a negative
    // value is a time-out.
    int woke = AudioEvent::wait_any({g_w.stop_event.get(), g_w.buffer_event.get(), g_w.restart_event.get()},
                                    wait_ms);
    if (woke == 0) break;
    // No period was asked for in time. code stays 0, so the device is closed and opened again
    // without being reported as lost.
    if (woke < 0) {
      reason = "event wait timed out";
      break;
    }
    if (woke == 2) {
      {
        std::lock_guard<std::mutex> g(g_buffer2.lock);
        // The signal can be older than the last pull, so the sink's own flag decides whether a
        // restart is still needed.
        if (!g_sink.restart_wanted) continue;  // a pull since has played it
      }
      // What the device queued (silence, or the position before a seek) is dropped; the
      // ready audio is its first period and its clock starts from there.
      c.stop();
      // A buffer signal from before the stop would otherwise be taken for a new period right after
      // the start, before the device has room for one.
      g_w.buffer_event->reset();
      if (!render_period(c, changed, reason, code)) break;
      if (c.start() != kAudioOk) {
        reason = "restart failed";
        break;
      }
      BUF_LOG_INFO("device started again on ready audio");
      continue;
    }
    if (!render_period(c, changed, reason, code)) break;
  }
  c.stop();
  out_session_end("WASAPI", reason, code, 0);
  // In the loop only a failed GetBuffer or ReleaseBuffer sets code, so a time-out or a failed
  // restart leads to a plain reopen.
  return code == kAudioDeviceInvalidated;
}

void wasapi_render_thread() {
  out_place_render_thread(g_w.pin_cores);
  while (g_w.running) {
    if (!out_wait_output_wanted(*g_w.stop_event, *g_w.output_on_event, g_w.running)) break;
    // Taken before the open, so a request that arrives while the device is being opened is kept
    // for the next round.
    const bool reopen = out_take_reopen_flag(0);
    out_wait_for_format(*g_w.format_event);
    if (!wasapi_open_device(reopen)) {
      // Waiting on the stop event lets wasapi_stop cut the pause short. The wait may use up that
      // signal, but running was cleared before it was set and ends the loop.
      g_w.stop_event->wait(out_scaled_ms(kOpenRetryMs));
      continue;
    }
    // The decoder may have announced another format while the device was opening. Retrying at
    // once, without the pause, keeps the gap short.
    if (out_format_moved(g_w.open_rate, g_w.policy.native, g_w.source_bits_at_open, "start")) {
      release_clients();
      continue;
    }
    MmcssTask* task = out_mmcss_begin();
    bool lost = wasapi_render_loop();
    out_mmcss_end(task);
    release_clients();
    // During a stop a lost device is not reported, since no one will open it again.
    if (lost && g_w.running) {
      g_w.endpoint.reset();
      g_w.missing = true;
      {
        std::lock_guard<std::mutex> g(g_buffer2.lock);
        // With the output off the thread goes back to waiting instead of retrying a device that is
        // gone, until the output is switched on again.
        g_sink.output_state = OUTPUT_OFF;
        g_sink.device_lost = true;
      }
      // Called after the sink lock is released, so the woken controller can take it and find
      // device_lost set.
      out_engine_wake();
    }
  }
  release_clients();
  // The thread's last act, after the client is released: wasapi_stop takes it as the sign that a
  // join will not block for long.
  g_w.thread_done->set();
}

}  // namespace

// Other programs' sessions on the endpoint keep it from being opened exclusively.
void wait_sessions_inactive(const EndpointPtr& ep, int limit_ms, AudioEvent& stop) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    int active = 0;
    // A failed query counts as no sessions, so the open is tried rather than delayed.
    if (ep->active_sessions(active) != kAudioOk || active == 0) return;
    // Tested before the sleep, so the limit can be overrun by about one poll interval.
    if (platform::monotonic_ms() - start >= static_cast<uint64_t>(out_scaled_ms(limit_ms))) return;
    if (stop.wait(out_scaled_ms(kSessionPollMs))) {
      stop.set();  // left set for the render thread's own check
      return;
    }
  }
}

bool endpoint_friendly_name(const EndpointPtr& ep, std::string& out) {
  out.clear();
  if (!ep || !ep->friendly_name(out)) return false;
  // Counted in bytes, so a long name may end in the middle of a multi-byte character.
  if (out.size() > kFriendlyNameMax) out.resize(kFriendlyNameMax);
  return true;
}

// An endpoint whose instance id cannot be read counts as USB.
bool endpoint_is_usb(const EndpointPtr& ep) {
  std::string id;
  if (!ep->instance_id(id)) return true;
  return id.compare(0, 4, "USB\\") == 0;
}

bool endpoint_is_spdif(const EndpointPtr& ep) {
  uint32_t ff = 0;
  // Unlike the USB test, an unreadable form factor counts as no.
  return ep->form_factor(ff) && ff == platform::audio::kFormFactorSpdif;
}

bool endpoint_is_dac(const EndpointPtr& ep) { return endpoint_is_usb(ep) || endpoint_is_spdif(ep); }

EndpointPtr wasapi_find_endpoint(const std::string& device) {
  auto& sys = platform::audio::audio_system();
  // Only the first seven characters are compared, so text after the default name does not matter.
  if (device.empty() || device.compare(0, 7, kDefaultDevice) == 0) {
    EndpointPtr ep;
    return sys.default_endpoint(ep) == kAudioOk ? ep : nullptr;
  }
  std::vector<EndpointPtr> list;
  if (sys.enumerate_active(list) != kAudioOk) return nullptr;
  // One or two characters starting with a digit are a position among the DACs, counted from 1 in
  // enumeration order: "2" is the second USB or S/PDIF endpoint, while "0" matches none. Longer
  // text is treated as a name, even if it starts with a digit.
  if (device.size() <= 2 && device[0] >= '0' && device[0] <= '9') {
    int n = 0;
    for (char ch : device) {
      if (ch < '0' || ch > '9') break;
      n = n * 10 + (ch - '0');
    }
    int k = 0;
    for (auto& ep : list)
      if (endpoint_is_dac(ep) && ++k == n) return ep;
    return nullptr;
  }
  for (auto& ep : list) {
    std::string name;
    // A match on the beginning is enough, so "USB DAC" finds "USB DAC (Speakers)"; the first such
    // endpoint in the list wins.
    if (endpoint_friendly_name(ep, name) && name.compare(0, device.size(), device) == 0) return ep;
  }
  return nullptr;
}

void wasapi_probe_bits(const EndpointPtr& ep, FormatSupportTable& table, uint32_t* bits,
                       std::string* rates_text) {
  // Cleared before the activation, so a device that cannot be activated leaves empty results, not
  // those of an earlier probe.
  std::memset(&table, 0, sizeof table);
  if (bits) std::memset(bits, 0, sizeof(uint32_t) * kSinkBitSlots);
  if (rates_text) rates_text->clear();
  std::unique_ptr<ExclusiveClient> c;
  if (ep->activate(c) != kAudioOk) return;
  bool rate_ok[kTableRateCount] = {};
  int nbits = 0;
  for (uint32_t depth : kProbeDepths) {
    bool any = false;
    for (int r = 0; r < kTableRateCount; ++r) {
      const uint32_t rate = kTableRates[r];
      const bool padded = test_format(*c, rate, depth, false);
      // 32 valid bits fill the container, so packed and padded are the same format and one test
      // answers for both.
      const bool packed = depth == 32 ? padded : test_format(*c, rate, depth, true);
      if (!padded && !packed) continue;
      any = rate_ok[r] = true;
      // A full table drops further rows, but their depths and rates still count in the two lists.
      if (table.count < kFormatTableEntries) {
        const int i = table.count++;
        table.rate[i] = rate;
        table.valid_bits[i] = depth;
        table.packed_ok[i] = packed;
        table.padded_ok[i] = padded;
      }
    }
    if (any && bits) bits[nbits++] = depth;
  }
  if (rates_text) {
    for (int r = 0; r < kTableRateCount; ++r) {
      if (!rate_ok[r]) continue;
      std::string item = (rates_text->empty() ? "" : ",") + std::to_string(kTableRates[r]);
      // Ends the text at a whole rate instead of cutting a number: at 90 characters, ",48000"
      // would make 96 and is left out.
      if (rates_text->size() + item.size() > 95) break;
      *rates_text += item;
    }
  }
}

bool wasapi_probe_unlocked(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe) {
  // Reports success with the caller's lists untouched, since the rates are preset.
  if (no_probe) return true;
  EndpointPtr ep = wasapi_find_endpoint(device ? device : "");
  if (!ep) {
    BUF_LOG_INFO("device %s not found", device);
    return false;
  }
  // Returns nothing, so a device that refuses activation is noticed at the second activation
  // below.
  wasapi_probe_bits(ep, g_w.table, bits, nullptr);
  BUF_LOG_INFO("probed valid bits on %s: %u,%u,%u", device, bits[0], bits[1], bits[2]);
  std::unique_ptr<ExclusiveClient> c;
  uint32_t hr = ep->activate(c);
  if (hr != kAudioOk) {
    BUF_LOG_WARN("unable to activate audio client on %s: 0x%x", device, hr);
    return false;
  }
  std::memset(rates, 0, sizeof(uint32_t) * kSinkRateSlots);
  int n = 0;
  for (uint32_t rate : kProbeRates) {
    // One accepted form is enough for a rate to be listed; a DAC that takes only packed 16-bit
    // passes on the last test.
    if (test_format(*c, rate, 24, false) || test_format(*c, rate, 32, false) ||
        test_format(*c, rate, 24, true) || test_format(*c, rate, 16, true))
      rates[n++] = rate;
  }
  // Without a single rate the device counts as unusable, although its table and bits have been
  // overwritten by then.
  if (n == 0) {
    BUF_LOG_WARN("no exclusive-mode rate supported by %s", device);
    return false;
  }
  return true;
}

bool wasapi_probe(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe) {
  probe_lock();  // after a time-out the probe goes ahead anyway
  bool ok = wasapi_probe_unlocked(device, rates, bits, no_probe);
  probe_unlock();
  return ok;
}

// The live table, not a copy: a cache read through this pointer fills what wasapi_open_device
// negotiates with.
FormatSupportTable* wasapi_caps() { return &g_w.table; }

bool wasapi_try_format(const WaveFormat& f) {
  // Answers no while no client is activated.
  return g_opening_client && g_opening_client->format_supported(to_pcm_format(f));
}

void wasapi_signal_format() {
  // Before the first start and after a stop the event does not exist, and the signal is dropped;
  // the other two signals do the same.
  if (g_w.format_event) g_w.format_event->set();
}

void wasapi_signal_output_on() {
  if (g_w.output_on_event) g_w.output_on_event->set();
}

void wasapi_signal_restart() {
  if (g_w.restart_event) g_w.restart_event->set();
}

uint32_t wasapi_device_bits() { return g_w.open ? g_w.open_bits.load() : 0u; }

bool wasapi_start(int log_level, const OutputStartParams& params) {
  out_set_log_level(log_level);
  BUF_LOG_INFO("init output");
  // Done without the lock, before the sink is initialized and the render thread exists.
  std::memset(static_cast<void*>(&g_sink), 0, sizeof g_sink);
  g_w.endpoint.reset();
  g_w.client.reset();
  g_w.device_text = params.device.empty() ? kDefaultDevice : params.device.substr(0, kDeviceNameMax);
  g_w.latency_ms = params.latency_ms;
  g_w.policy = out_start_options(params);
  // Cleared before the sink's start, because loading the capabilities may fill it and a later
  // clear would lose them.
  std::memset(&g_w.table, 0, sizeof g_w.table);
  g_w.pin_cores = params.pin_cores;
  g_w.buffer_frames = g_w.open_rate = g_w.source_bits_at_open = 0;
  g_w.open_bits = 0;
  g_w.open = false;
  g_w.missing = false;
  // Must come before the sink's start: sink_load_capabilities picks the probe, the table and the
  // cache letter by the active back end.
  set_active_output_backend(OutputBackend::Wasapi);
  if (!out_sink_init(log_level, g_w.device_text.c_str(), params)) return false;

  g_w.stop_event = std::make_unique<AudioEvent>(false);
  g_w.output_on_event = std::make_unique<AudioEvent>(false);
  g_w.format_event = std::make_unique<AudioEvent>(false);
  g_w.restart_event = std::make_unique<AudioEvent>(false);
  g_w.thread_done = std::make_unique<AudioEvent>(true);
  // Set before the thread starts, or its loop could find false and end at once.
  g_w.running = true;
  try {
    // The constructor throws when the system cannot create a thread; that becomes a failed start
    // here.
    g_w.thread = std::thread(wasapi_render_thread);
  } catch (...) {
    g_w.running = false;
    return false;
  }
  if (!wasapi_notify_init(g_w.device_text, log_level))
    BUF_LOG_WARN("hot-plug monitoring unavailable - falling back to manual restart on device "
                "change");
  return true;
}

void wasapi_stop() {
  BUF_LOG_INFO("close output");
  // First, so a device arriving now cannot signal events that are about to be freed.
  hotplug_stop();
  // Cleared before the stop event is set, so the thread finds it false however it wakes.
  g_w.running = false;
  if (g_w.stop_event) g_w.stop_event->set();
  if (g_w.thread.joinable()) {
    // join has no time limit, so the wait is made on this event first.
    if (g_w.thread_done->wait(out_scaled_ms(kRenderThreadStopMs))) {
      g_w.thread.join();
    } else {
      // A stuck render thread is left behind; what it uses must outlive it.
      g_w.thread.detach();
      (void)g_w.stop_event.release();
      (void)g_w.output_on_event.release();
      (void)g_w.format_event.release();
      (void)g_w.restart_event.release();
      (void)g_w.thread_done.release();
      (void)g_w.buffer_event.release();
      (void)g_w.client.release();
      return;
    }
  }
  // Reached when the thread has been joined or was never started, so nothing waits on these events
  // any more.
  g_w.stop_event.reset();
  g_w.output_on_event.reset();
  g_w.format_event.reset();
  g_w.restart_event.reset();
  g_w.thread_done.reset();
  g_w.endpoint.reset();
}
