/*
 * Plays the sink's samples through a kernel-streaming render pin, driven by one render thread.
 * That thread waits until output is wanted, finds the device and its pin, negotiates a format,
 * primes the buffers, runs the pin and closes it again, then starts over for the next format or
 * device. A looped pin is filled half by half in a shared buffer; a streaming pin gets its packets
 * back one at a time as they complete. The steps pass their results through g_k, while g_sink and
 * the pulling of samples are guarded by g_buffer2.lock. Stop, device removal and format changes
 * end a running loop, and the thread then closes the pin itself.
 */
#include "renderer/audio/output/wdmks_output.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel_streaming/kernel_streaming.h"
#include "platform/time/clock.h"
#include "renderer/audio/output/format_negotiation.h"
#include "renderer/audio/output/hotplug_watch.h"
#include "renderer/audio/output/ks_discovery.h"
#include "renderer/audio/output/probe_cache.h"
#include "renderer/audio/output/render_cycle.h"
#include "renderer/audio/output/wasapi_output.h"
#include "renderer/base/buffer_log.h"
#include "renderer/base/core_pinning.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/probe_lock.h"
#include "renderer/base/ring_buffer.h"

using platform::AudioEvent;
using platform::audio::EndpointPtr;
using platform::audio::EndpointState;
using platform::ks::Packet;
using platform::ks::Pin;
using platform::ks::PinInterface;
using platform::ks::PinState;
using platform::ks::kKsOk;

namespace {

// What tells the halves apart on a looped pin that has no position register. The render loop can
// step down from the packet count to the play position, and from either to None, where the halves
// simply alternate.
enum class HalfCheck { None, PacketCount, PlayPosition };

// The packet holds raw pointers to this slot's buffer and event, so neither may be replaced or
// freed while the driver still has the packet.
struct KsPacketSlot {
  std::vector<uint8_t> buffer;
  Packet packet;
  std::unique_ptr<AudioEvent> done;  // auto-reset, set when the packet completed
};

// Shared by the render thread, start and stop, the probe and the removal callback. The atomics are
// the fields read or written across threads while the loop runs.
struct WdmksState {
  std::string device_text = kDefaultDevice;
  std::string name;  // the resolved device's name
  // True while path, pin_id and looped describe a device that was found; cleared at start and when
  // the open device is removed.
  bool resolved = false;
  std::string path;
  uint32_t pin_id = 0;
  bool looped = false;
  // The WASAPI endpoint with the matching name, or null when none matches. It shows whether the
  // device is still active and whether other sessions play on it.
  EndpointPtr paired;
  std::unique_ptr<Pin> pin;
  // Zero selects kDefaultLatencyMs at open.
  int32_t latency_ms = 0;
  BitDepthPolicy policy;
  FormatSupportTable table;
  bool pin_cores = false;
  uint32_t open_rate = 0, source_bits_at_open = 0, container_bytes = 0, block_align = 0, period_frames = 0;
  std::atomic<uint32_t> open_bits{0};
  std::atomic<bool> open{false};
  // looped pins
  uint8_t* rt_buffer = nullptr;
  // The second half is one frame longer than the first when the buffer holds an odd number of
  // frames, so offsets and lengths must come from these two values.
  uint32_t rt_bytes = 0, half_frames[2] = {0, 0}, next_half = 0;
  std::unique_ptr<AudioEvent> notification;
  const std::atomic<uint64_t>* position_register = nullptr;
  uint32_t register_width = 0;
  HalfCheck half_check = HalfCheck::None;
  // Result of one trial reading at open; decides whether the play position can take over from the
  // packet count.
  bool reports_position = false;
  // streaming pins
  KsPacketSlot packets[kKsPackets];
  uint32_t packet_frames = 0;
  uint32_t last_write_error = 0;
  // removal of the open pin's device
  int removal_id = 0;
  // Set by the removal callback and taken by the render thread once the pin is closed.
  std::atomic<bool> device_lost{false};
  std::unique_ptr<AudioEvent> stop_event, output_on_event, format_event, thread_done;
  std::thread thread;
  std::atomic<bool> running{false};
};
WdmksState g_k;

// Takes g_buffer2.lock itself, so a caller must not already hold it.
void set_device_failed() {
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  g_sink.device_failed = true;
}

// Also false when there is no pin.
bool ks_set_state(PinState s) { return g_k.pin && g_k.pin->set_state(s) == kKsOk; }

bool ks_get_audio_position(uint64_t& play) {
  uint64_t write = 0;
  return g_k.pin && g_k.pin->audio_position(play, write) == kKsOk;
}

// Clears the mute of every topology node that has one, so nothing upstream silences the pin.
void clear_topology_mute() {
  // Uses a filter handle of its own that closes on return. Failures are ignored, so a device whose
  // nodes cannot be read or unmuted can still be opened.
  std::unique_ptr<platform::ks::Filter> f;
  if (platform::ks::ks_system().open_filter(g_k.path, f) != kKsOk || !f) return;
  uint32_t nodes = 0;
  if (f->node_count(nodes) != kKsOk) return;
  for (uint32_t i = 0; i < nodes; ++i)
    if (f->set_node_mute(i, false) == kKsOk)
      BUF_LOG_INFO("cleared mute on topology node %lu of \"%s\"", static_cast<unsigned long>(i), g_k.name.c_str());
}

// Undoes a full or partial open, and can be called again on a closed device. The order matters:
// the removal callback goes first, then the pin is stopped, and the buffers it worked on are
// released last.
void wdmks_close_device() {
  if (g_k.removal_id && g_k.pin) g_k.pin->unregister_removal(g_k.removal_id);
  g_k.removal_id = 0;
  if (g_k.pin) {
    ks_set_state(PinState::Pause);
    ks_set_state(PinState::Stop);
    // Cancelled packets may take a moment to come back. Waiting for those still pending, each for
    // a limited time, keeps their buffers and events alive until the driver has let go of them.
    if (!g_k.looped) {
      g_k.pin->cancel();
      for (KsPacketSlot& s : g_k.packets)
        if (s.packet.pending && s.done) s.done->wait(out_scaled_ms(kKsPacketDrainMs));
    }
    g_k.pin.reset();
  }
  // This points to memory obtained through the pin, so it is just forgotten here, not freed.
  g_k.rt_buffer = nullptr;
  g_k.rt_bytes = 0;
  g_k.half_frames[0] = g_k.half_frames[1] = 0;
  g_k.position_register = nullptr;
  g_k.notification.reset();
  for (KsPacketSlot& s : g_k.packets) {
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    s.done.reset();
    s.packet.data = nullptr;
    s.packet.done = nullptr;
  }
  g_k.packet_frames = g_k.period_frames = 0;
  // If an open failed halfway, open_bits may keep its value, but wdmks_device_bits still answers 0
  // because open is false.
  if (g_k.open.exchange(false)) g_k.open_bits = 0;
  std::lock_guard<std::mutex> g(g_buffer2.lock);
  g_sink.device_rate = 0;
}

void wdmks_removal_cb(platform::ks::RemovalAction) {
  // Query-remove, remove-pending and remove-complete all end the loop and free the pin.
  g_k.device_lost = true;
  // The callback merely flags the loss and wakes the thread. Freeing the pin here would pull it
  // from under a render loop that is still using it.
  if (g_k.stop_event) g_k.stop_event->set();
}

// Refills one packet from the sink and hands it to the driver. Format check, position stamp and
// pull share one lock so they see the same sink state; the driver call comes after the lock is
// released, so it does not hold up other users of the buffer. On failure the status is kept in
// last_write_error.
bool wdmks_submit_packet(int i, bool* format_changed) {
  KsPacketSlot& s = g_k.packets[i];
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    if (format_changed) *format_changed = out_format_changed(g_k.open_rate, g_k.policy.native, g_k.source_bits_at_open);
    out_stamp_position();
    sink_pull(s.buffer.data(), g_k.packet_frames, g_k.container_bytes, nullptr);
  }
  // Bytes are frames times block size: 480 frames of 8 bytes make 3840.
  s.packet.bytes = g_k.block_align * g_k.packet_frames;
  uint32_t st = g_k.pin->submit(s.packet);
  if (st == kKsOk) return true;
  g_k.last_write_error = st;
  return false;
}

// Turns the configured device text into a filter path, a pin and, if one matches, a WASAPI
// endpoint. resolved becomes true just when the first two succeed; a missing endpoint is not an
// error.
bool resolve_device() {
  // The first seven characters are compared with the whole of kDefaultDevice, so whatever follows
  // them is ignored. Such text, or none, accepts any device.
  const bool any = g_k.device_text.empty() || g_k.device_text.compare(0, 7, kDefaultDevice) == 0;
  KsSelection sel;
  if (!wdmks_list_devices(0, any ? nullptr : g_k.device_text.c_str(), false, false, &sel)) {
    BUF_LOG_INFO("WDM-KS device %s not currently available", g_k.device_text.c_str());
    set_device_failed();
    return false;
  }
  g_k.path = sel.path;
  g_k.name = sel.name;
  if (!find_render_pin(g_k.path, g_k.name, g_k.pin_id, g_k.looped)) {
    set_device_failed();
    return false;
  }
  clear_topology_mute();
  // Dropped before the name match, so that an endpoint of an earlier device is not kept when the
  // new one has no match.
  g_k.paired.reset();
  std::string endpoint;
  if (match_endpoint_name(g_k.name, endpoint)) g_k.paired = find_endpoint_by_name(endpoint);
  g_k.resolved = true;
  return true;
}

// Common exit for an open that fails after the device was resolved: it reports the failure to the
// sink and releases whatever was set up so far.
bool open_fail() {
  set_device_failed();
  wdmks_close_device();
  return false;
}

// WaveCyclic: packets of one period each (smaller when the driver's allocator framing asks).
bool set_up_packets() {
  uint32_t frame_size = 0, frames = 0;
  if (g_k.pin->allocator_framing(frame_size, frames) == kKsOk) {
    BUF_LOG_INFO("driver-reported WaveCyclic allocator framing on \"%s\": FrameSize=%lu Frames=%lu", g_k.name.c_str(),
                 static_cast<unsigned long>(frame_size), static_cast<unsigned long>(frames));
    // The driver reports bytes: 1920 bytes at 8 bytes per frame are 240 frames, which would shrink
    // a period of 480. A zero or larger size leaves the period as it is.
    const uint32_t driver_frames = g_k.block_align ? frame_size / g_k.block_align : 0;
    if (driver_frames != 0 && driver_frames < g_k.period_frames) {
      BUF_LOG_INFO("shrinking WaveCyclic packet size from %u to %u frames to match driver's reported allocator framing",
                   g_k.period_frames, driver_frames);
      g_k.period_frames = driver_frames;
    }
  }
  g_k.packet_frames = g_k.period_frames;
  for (KsPacketSlot& s : g_k.packets) {
    // The buffer gets its final size before its address is stored in the packet, since resizing it
    // later could move it.
    s.buffer.assign(static_cast<size_t>(g_k.packet_frames) * g_k.block_align, 0);
    s.done = std::make_unique<AudioEvent>(false);
    if (!s.done->valid()) return false;
    s.packet.data = s.buffer.data();
    s.packet.bytes = static_cast<uint32_t>(s.buffer.size());
    s.packet.done = s.done.get();
  }
  return true;
}

// WaveRT: a looped buffer of two periods, its notification, and how the half to fill is
// found (the position register, else the packet count or play position).
bool set_up_looped_buffer() {
  // Two periods of 480 frames at 8 bytes ask for 7680 bytes. The driver may grant another size, so
  // everything below works from actual.
  const uint32_t requested = 2 * g_k.period_frames * g_k.block_align;
  uint8_t* data = nullptr;
  uint32_t actual = 0;
  // The 2 asks for two notifications per pass through the buffer, one for each half.
  uint32_t st = g_k.pin->rt_buffer(requested, 2, data, actual);
  if (st != kKsOk) {
    BUF_LOG_WARN("KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION failed (requested %lu bytes): %lu",
                 static_cast<unsigned long>(requested), static_cast<unsigned long>(st));
    return false;
  }
  // Splits whole frames, not bytes, so no frame straddles the halves: 7688 bytes at 8 per frame
  // are 961 frames, split into 480 and 481.
  const uint32_t frames = actual / g_k.block_align;
  g_k.half_frames[0] = frames / 2;
  g_k.half_frames[1] = frames - frames / 2;
  g_k.period_frames = g_k.half_frames[0];
  // With fewer than two frames the first half would be empty.
  if (frames < 2) {
    BUF_LOG_WARN("driver returned a WaveRT buffer too small to split into two periods (%u bytes)", actual);
    return false;
  }
  if (actual % g_k.block_align != 0 || g_k.half_frames[0] != g_k.half_frames[1])
    BUF_LOG_INFO("WaveRT buffer of %u bytes split into %u + %u frames", actual, g_k.half_frames[0], g_k.half_frames[1]);
  g_k.rt_buffer = data;
  g_k.rt_bytes = actual;
  // The buffer starts as silence, so none of its previous content can be played.
  std::memset(data, 0, actual);
  g_k.notification = std::make_unique<AudioEvent>(false);
  st = g_k.pin->rt_register_notification(g_k.notification.get());
  if (st != kKsOk) {
    BUF_LOG_WARN("KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT failed: %lu", static_cast<unsigned long>(st));
    return false;
  }
  // A register of any width other than 32 or 64 bits is treated as not offered.
  const std::atomic<uint64_t>* reg = nullptr;
  uint32_t width = 0;
  if (g_k.pin->rt_position_register(reg, width) == kKsOk && reg && (width == 32 || width == 64)) {
    g_k.position_register = reg;
    g_k.register_width = width;
    BUF_LOG_INFO("WaveRT play-position register: %lu-bit - each period fills the half the DAC is not playing",
                 static_cast<unsigned long>(width));
  } else {
    g_k.position_register = nullptr;
    BUF_LOG_INFO("WaveRT play-position register not offered by the driver - the half to fill is checked against "
                 "the driver's packet count or play position when it gives one");
    uint64_t play = 0;
    uint32_t count = 0;
    g_k.reports_position = ks_get_audio_position(play);
    // The packet count is preferred when the driver answers this trial call; the play position
    // comes second.
    g_k.half_check = g_k.pin->rt_packet_count(count) == kKsOk ? HalfCheck::PacketCount
                     : g_k.reports_position                   ? HalfCheck::PlayPosition
                                                              : HalfCheck::None;
  }
  return true;
}

// Fills what the pin holds before it runs: both halves of the looped buffer, or every packet.
bool prime_device() {
  // The pin is paused here, so both halves can be filled at once, in playing order.
  if (g_k.looped) {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    sink_pull(g_k.rt_buffer, g_k.half_frames[0], g_k.container_bytes, nullptr);
    sink_pull(g_k.rt_buffer + static_cast<size_t>(g_k.half_frames[0]) * g_k.block_align, g_k.half_frames[1],
              g_k.container_bytes, nullptr);
    return true;
  }
  // No format check is requested while priming; the render thread makes one before it runs the
  // pin.
  for (int i = 0; i < kKsPackets; ++i) {
    if (!wdmks_submit_packet(i, nullptr)) {
      BUF_LOG_WARN("IOCTL_KS_WRITE_STREAM failed for packet %u: %lu", static_cast<unsigned>(i),
                   static_cast<unsigned long>(g_k.last_write_error));
      return false;
    }
  }
  return true;
}

// Runs on the render thread and leaves the pin paused and primed, or closed on failure. A found
// device is reused until a reopen is asked for, it is lost, or its endpoint goes inactive.
bool wdmks_open_device(bool reopen) {
  bool resolve = reopen || !g_k.resolved;
  if (!resolve && g_k.paired && g_k.paired->state() != EndpointState::Active) {
    BUF_LOG_INFO("cached WDM-KS device %s no longer active (WASAPI check) - re-resolving", g_k.device_text.c_str());
    resolve = true;
  }
  if (resolve && !resolve_device()) return false;
  // A stop during this wait leaves the event set, so the next wait on it returns at once.
  if (g_k.paired) wait_sessions_inactive(g_k.paired, kSessionWaitMs, *g_k.stop_event);

  // One snapshot serves the whole open, so the rate and source depth compared later belong to the
  // same request.
  const OpenRequest request = out_open_request();
  const uint32_t rate = request.rate;
  WaveFormat format;
  uint32_t bits = 0;
  // Candidate formats are tried by creating real pins through create_pin_at_format, so success
  // leaves the pin in g_k.pin.
  if (!out_negotiate(rate, g_k.policy, g_k.table, create_pin_at_format, g_k.name.c_str(), format, bits)) {
    BUF_LOG_WARN("format not supported at %u Hz on %s", rate, g_k.name.c_str());
    return open_fail();
  }
  g_k.open_bits = bits;
  g_k.source_bits_at_open = request.source_bits;
  g_k.container_bytes = format.bits_per_sample / 8;
  g_k.block_align = format.block_align;
  out_set_current_rate(rate);
  const int32_t latency = g_k.latency_ms ? g_k.latency_ms : kDefaultLatencyMs;
  // Rounds to the nearest frame: 7 ms at 44100 Hz is 308.7 frames, which becomes 309.
  g_k.period_frames = static_cast<uint32_t>(latency / 1000.0 * rate + 0.5);

  if (!(g_k.looped ? set_up_looped_buffer() : set_up_packets())) return open_fail();
  // The pin climbs through Acquire and Pause before it is primed; the render thread makes the last
  // step to Run.
  if (!ks_set_state(PinState::Acquire) || !ks_set_state(PinState::Pause)) {
    BUF_LOG_WARN("KS pin ACQUIRE/PAUSE transition failed");
    return open_fail();
  }
  if (!prime_device()) return open_fail();
  // Playback starts in the first half, so that half is the first one free to refill.
  g_k.next_half = 0;
  g_k.open_rate = rate;
  g_k.open = true;
  out_device_opened(rate);
  // Cleared before the callback is registered; the other way round, a removal arriving in between
  // would be wiped out.
  g_k.device_lost = false;
  g_k.removal_id = g_k.pin->register_removal(wdmks_removal_cb);
  BUF_LOG_INFO("opened %s (%s) at %u Hz, %u valid bits, %u frame period (original: %s)", g_k.name.c_str(),
               g_k.looped ? "WaveRT" : "WaveCyclic", rate, bits, g_k.period_frames,
               out_original_format(request).c_str());
  return true;
}

uint64_t now_us() { return platform::monotonic_ns() / 1000; }

// Each notification leads to one half being filled. The loop ends on stop or removal, on a
// notification that fails to come in time, or after a format change.
void render_loop_wavert() {
  const bool timing = !engine_log_off();
  // 480 frames at 48000 Hz give 10000 microseconds.
  const uint64_t period_us = g_k.open_rate ? uint64_t(g_k.half_frames[0]) * 1000000 / g_k.open_rate : 0;
  out_clear_dry_periods();
  const char* reason = nullptr;
  uint64_t last = 0, longest = 0;
  uint32_t late = 0, periods = 0;
  // The half check of a driver without a position register.
  bool locked = false;
  uint32_t candidate = 0, agreeing = 0, same_count = 0, last_count = 0;
  bool have_count = false;
  auto forget_lock = [&] {
    locked = false;
    agreeing = 0;
  };
  // Gives up the current source of position readings for the next one down, and forgets what was
  // learnt from it.
  auto degrade = [&] {
    g_k.half_check = g_k.half_check == HalfCheck::PacketCount && g_k.reports_position ? HalfCheck::PlayPosition
                                                                                     : HalfCheck::None;
    forget_lock();
    have_count = false;
    same_count = 0;
  };
  const uint32_t buffer_bytes = g_k.rt_bytes;
  const uint32_t first_bytes = g_k.half_frames[0] * g_k.block_align;
  for (;;) {
    int woke = AudioEvent::wait_any({g_k.stop_event.get(), g_k.notification.get()}, out_scaled_ms(kKsWaitMs));
    if (woke == 0) break;
    if (woke < 0) {
      reason = "notification wait timed out";
      break;
    }
    if (timing) {
      uint64_t t = now_us();
      if (last) {
        uint64_t gap = t - last;
        longest = std::max(longest, gap);
        // Late means more than one and a half periods since the last wake-up: above 15000
        // microseconds for a period of 10000.
        if (gap * 2 > period_us * 3) ++late;
      }
      last = t;
      ++periods;
    }
    uint32_t half;
    if (g_k.position_register) {
      uint64_t pos = g_k.position_register->load();
      // In a 32-bit register the upper half of the loaded value does not belong to the position.
      if (g_k.register_width == 32) pos &= 0xFFFFFFFFu;
      pos %= buffer_bytes;
      // Fills the half that is not being played. In a buffer of 7680 bytes split at 3840, position
      // 4000 lies in the second half, so the first is filled.
      half = pos < first_bytes ? 1 : 0;
    } else {
      // Plain alternation is the default whenever the driver gives no usable reading.
      half = g_k.next_half;
      int parity = -1;
      if (g_k.half_check == HalfCheck::PacketCount) {
        uint32_t count = 0;
        if (g_k.pin->rt_packet_count(count) != kKsOk) {
          degrade();
        } else {
          same_count = have_count && count == last_count ? same_count + 1 : 0;
          have_count = true;
          last_count = count;
          // A counter that stands still says nothing about the halves, but one repeat is
          // tolerated. Otherwise its parity is used: count 5 gives 0 and count 6 gives 1.
          if (same_count >= 2) degrade();  // the third equal reading in a row
          else parity = static_cast<int>((count - 1) & 1);
        }
      } else if (g_k.half_check == HalfCheck::PlayPosition) {
        uint64_t play = 0;
        if (!ks_get_audio_position(play)) {
          degrade();
          g_k.half_check = HalfCheck::None;
        } else if (first_bytes > 0 && first_bytes < buffer_bytes) {
          // The position may run past the buffer size, so it is first reduced to an offset within
          // the buffer.
          uint64_t off = play % buffer_bytes;
          bool in_first = off < first_bytes;
          uint64_t into = in_first ? off : off - first_bytes;
          uint64_t len = in_first ? first_bytes : buffer_bytes - first_bytes;
          // Readings in the last tenth of a half are ignored, because playback may cross into the
          // other half before the reading is used. In a half of 3840 bytes, offset 3400 counts and
          // 3500 does not.
          if (into * 10 < len * 9) parity = in_first ? 1 : 0;
        }
      }
      if (parity >= 0) {
        uint32_t offset = static_cast<uint32_t>(parity) ^ g_k.next_half;
        if (locked) {
          if (offset != candidate) {
            degrade();
          } else {
            half = static_cast<uint32_t>(parity) ^ candidate;
          }
        } else if (agreeing == 0 || offset != candidate) {
          candidate = offset;
          agreeing = 1;
        } else if (++agreeing >= kKsHalfLockReadings) {
          locked = true;
          half = static_cast<uint32_t>(parity) ^ candidate;
        }
      }
    }
    bool changed;
    {
      // The stamp, the pull and the format check happen under one lock, so they refer to the same
      // sink state.
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      out_stamp_position();
      uint8_t* dst = g_k.rt_buffer + (half ? static_cast<size_t>(g_k.half_frames[0]) * g_k.block_align : 0);
      sink_pull(dst, g_k.half_frames[half], g_k.container_bytes, nullptr);
      changed = out_format_changed(g_k.open_rate, g_k.policy.native, g_k.source_bits_at_open);
    }
    // Follows the half really filled, so alternation continues correctly after the register has
    // picked one.
    g_k.next_half = half ^ 1;
    if (changed) break;
  }
  out_session_end("WDM-KS WaveRT", reason, 0, 0);
  if (timing && late > 0) {
    const char* ending =
        g_k.position_register ? " - the driver's play-position register kept the buffer halves in step"
        : g_k.half_check == HalfCheck::PacketCount && locked ? " - put right at the next period (driver packet count)"
        : g_k.half_check == HalfCheck::PlayPosition && locked ? " - put right at the next period (driver play position)"
        : " - no usable play position from the driver, so the buffer halves may have been filled out of step until "
          "the device closed";
    // Microseconds are printed as milliseconds with one cut-off decimal: 15340 becomes 15.3.
    BUF_LOG_WARN("WaveRT: the render thread was late %u time(s) in %u periods (longest gap %llu.%01llu ms, period "
                 "%llu.%01llu ms)%s",
                 late, periods, static_cast<unsigned long long>(longest / 1000),
                 static_cast<unsigned long long>(longest / 100 % 10), static_cast<unsigned long long>(period_us / 1000),
                 static_cast<unsigned long long>(period_us / 100 % 10), ending);
  }
}

// Monotonic time in 100-ns units.
int64_t now_hns() { return static_cast<int64_t>(platform::monotonic_ns() / 100); }

// Resubmits each packet as it completes, but no earlier than the sample rate allows, so
// completions that come in bursts do not drain the sink ahead of time.
void render_loop_wavecyclic() {
  const char* tag = "WDM-KS WaveCyclic";
  // In 100-ns units: 480 frames at 48000 Hz give 100000. A zero period turns the pacing off.
  const int64_t packet_period = g_k.open_rate ? int64_t(g_k.packet_frames) * 10000000 / g_k.open_rate : 0;
  int64_t t0 = now_hns();
  uint64_t submitted = 0;
  uint32_t errors = 0;
  out_clear_dry_periods();
  for (;;) {
    // The stop event has index 0, so packet i answers as i + 1.
    int woke = AudioEvent::wait_any({g_k.stop_event.get(), g_k.packets[0].done.get(), g_k.packets[1].done.get(),
                                     g_k.packets[2].done.get(), g_k.packets[3].done.get()},
                                    out_scaled_ms(kKsWaitMs));
    if (woke == 0) {
      out_session_end(tag, nullptr, 0, errors);
      return;
    }
    if (woke < 0) {
      out_session_end(tag, "wait timed out", 0, errors);
      return;
    }
    const int i = woke - 1;
    // A failed packet is counted for the closing report and then used again like the others.
    if (g_k.packets[i].packet.status != kKsOk) ++errors;
    if (packet_period) {
      // Derived from the total frames since t0, so rounding does not add up. At 48000 Hz the first
      // packet is due at t0 and, after 480 frames, the second 100000 units later.
      int64_t due = t0 + static_cast<int64_t>(submitted * 10000000 / g_k.open_rate);
      int64_t now = now_hns();
      // With a period of 10 ms, the pacing restarts once it is more than 40 ms behind.
      if (now > due + 4 * packet_period) {
        t0 = now;  // too far behind: start the pacing again instead of catching up
        submitted = 0;
      } else if (due > now) {
        // The pacing wait is exact to the 100-ns unit, ended early only by a stop.
        if (AudioEvent::wait_any_ns({g_k.stop_event.get()}, (due - now) * 100) == 0) {
          out_session_end(tag, nullptr, 0, errors);
          return;
        }
      }
      submitted += g_k.packet_frames;
    }
    bool changed = false;
    if (!wdmks_submit_packet(i, &changed)) {
      out_session_end(tag, "packet resubmission failed (IOCTL_KS_WRITE_STREAM)", g_k.last_write_error, errors);
      return;
    }
    // The packet that noticed the change is already queued; closing the device cancels whatever is
    // still pending.
    if (changed) {
      out_session_end(tag, nullptr, 0, errors);
      return;
    }
  }
}

// Each pass is one session: wait, open, run, close. Failures lead to another pass, and the thread
// ends when running is cleared or the wait for output says so.
void wdmks_render_thread() {
  out_place_render_thread(g_k.pin_cores);
  while (g_k.running) {
    if (!out_wait_output_wanted(*g_k.stop_event, *g_k.output_on_event, g_k.running)) break;
    const bool reopen = out_take_reopen_flag(1);
    out_wait_for_format(*g_k.format_event);
    if (!wdmks_open_device(reopen)) {
      // Waiting on the stop event lets a stop cut the retry delay short. That uses up the
      // auto-reset event, so the loop condition must test running as well.
      g_k.stop_event->wait(out_scaled_ms(kOpenRetryMs));
      continue;
    }
    // Opening can take seconds when other sessions are playing, so the format is compared once
    // more before the pin runs.
    if (out_format_moved(g_k.open_rate, g_k.policy.native, g_k.source_bits_at_open, "RUN")) {
      wdmks_close_device();
      continue;
    }
    MmcssTask* task = out_mmcss_begin();
    if (ks_set_state(PinState::Run)) {
      if (g_k.looped) render_loop_wavert();
      else render_loop_wavecyclic();
    } else {
      BUF_LOG_WARN("KSPROPERTY_CONNECTION_STATE -> RUN failed");
    }
    out_mmcss_end(task);
    wdmks_close_device();
    // A loss during shutdown is not reported. Otherwise the device must be looked up again, and
    // output is switched off so the thread waits instead of reopening at once.
    if (g_k.device_lost.exchange(false) && g_k.running) {
      g_k.resolved = false;
      {
        std::lock_guard<std::mutex> g(g_buffer2.lock);
        g_sink.output_state = OUTPUT_OFF;
        g_sink.device_lost = true;
      }
      // Called after the lock is released, so the woken side need not wait for it.
      out_engine_wake();
    }
  }
  wdmks_close_device();
  // The last access the thread makes to the shared state, so a join after this event is short.
  g_k.thread_done->set();
}

// Rates come from the paired WASAPI endpoint, depths from both that endpoint and the driver's
// claimed ranges, and the table from trial formats on the pin. With no_probe set it succeeds and
// leaves the outputs and the table untouched.
bool wdmks_resolve_for_probe(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe) {
  if (no_probe) return true;
  const std::string wanted = device ? device : "";
  const bool any = wanted.empty() || wanted.compare(0, 7, kDefaultDevice) == 0;
  KsSelection sel;
  if (!wdmks_list_devices(0, any ? nullptr : wanted.c_str(), false, false, &sel)) {
    BUF_LOG_INFO("WDM-KS device %s not found", wanted.c_str());
    return false;
  }
  g_k.path = sel.path;
  g_k.name = sel.name;
  if (!find_render_pin(g_k.path, g_k.name, g_k.pin_id, g_k.looped)) {
    BUF_LOG_WARN("could not find a render pin on WDM-KS device %s", wanted.c_str());
    return false;
  }
  clear_topology_mute();
  g_k.resolved = true;
  std::string endpoint;
  if (!match_endpoint_name(g_k.name, endpoint)) {
    BUF_LOG_WARN("could not find a live WASAPI name matching WDM-KS device %s - no rates to report", wanted.c_str());
    return false;
  }
  g_k.paired = find_endpoint_by_name(endpoint);
  // Kept apart from the caller's array so the endpoint's depths can be merged with the driver's
  // below.
  uint32_t endpoint_bits[kSinkBitSlots] = {};
  if (!wasapi_probe(endpoint.c_str(), rates, endpoint_bits, false)) return false;
  std::vector<KsEntry> entries;
  ks_probe_ranges(g_k.path, entries, kKsProbeEntries, nullptr, nullptr);
  std::memset(bits, 0, sizeof(uint32_t) * kSinkBitSlots);
  int nb = 0;
  // Walking kProbeDepths keeps its order and lists a depth once even if both sources name it;
  // unused slots stay zero.
  for (uint32_t b : kProbeDepths) {
    bool listed = std::find(endpoint_bits, endpoint_bits + kSinkBitSlots, b) != endpoint_bits + kSinkBitSlots;
    bool claimed = std::any_of(entries.begin(), entries.end(), [&](const KsEntry& e) { return e.second == b; });
    if (listed || claimed) bits[nb++] = b;
  }
  std::memset(&g_k.table, 0, sizeof g_k.table);
  for (const KsEntry& e : entries) {
    if (g_k.table.count >= kFormatTableEntries) break;
    const int i = g_k.table.count++;
    g_k.table.rate[i] = e.first;
    g_k.table.valid_bits[i] = e.second;
    // Tested in both layouts: a 24-bit sample can fill three bytes or sit in four. At 32 bits the
    // two are the same, so one test serves both.
    g_k.table.padded_ok[i] = ks_try_format(g_k.path, g_k.pin_id, g_k.looped, e.first, e.second, false);
    g_k.table.packed_ok[i] = e.second == 32 ? g_k.table.padded_ok[i]
                                            : ks_try_format(g_k.path, g_k.pin_id, g_k.looped, e.first, e.second, true);
  }
  return true;
}

}  // namespace

// The format test handed to out_negotiate. It uses the path, pin and interface kind resolved
// earlier, and g_k.pin is replaced only when creation succeeds.
bool create_pin_at_format(const WaveFormat& f) {
  std::unique_ptr<platform::ks::Filter> filter;
  uint32_t st = platform::ks::ks_system().open_filter(g_k.path, filter);
  if (st != kKsOk || !filter) {
    BUF_LOG_WARN("could not open filter to create pin: %lu", static_cast<unsigned long>(st));
    return false;
  }
  std::unique_ptr<Pin> pin;
  if (filter->create_pin(g_k.pin_id, g_k.looped ? PinInterface::Looped : PinInterface::Streaming, to_pcm_format(f),
                         pin) != kKsOk ||
      !pin)
    return false;
  g_k.pin = std::move(pin);
  return true;
}

bool wdmks_probe(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe) {
  probe_lock();  // after a time-out the probe goes ahead anyway
  bool ok = wdmks_resolve_for_probe(device, rates, bits, no_probe);
  probe_unlock();
  return ok;
}

// Points to the live table, not a copy; wdmks_start clears it and a later probe refills it.
FormatSupportTable* wdmks_caps() { return &g_k.table; }

// The events exist only between start and stop; outside that time a signal does nothing.
void wdmks_signal_format() {
  if (g_k.format_event) g_k.format_event->set();
}
void wdmks_signal_output_on() {
  if (g_k.output_on_event) g_k.output_on_event->set();
}
uint32_t wdmks_device_bits() { return g_k.open ? g_k.open_bits.load() : 0u; }

// Resets the shared state before the thread exists, so nothing here competes with it. Sink and
// events must be ready before the thread starts, since it uses them at once.
bool wdmks_start(int log_level, const OutputStartParams& params) {
  out_set_log_level(log_level);
  BUF_LOG_INFO("init output (WDM-KS)");
  std::memset(static_cast<void*>(&g_sink), 0, sizeof g_sink);
  g_k.pin.reset();
  g_k.paired.reset();
  g_k.resolved = false;
  g_k.device_text = params.device.empty() ? kDefaultDevice : params.device.substr(0, kDeviceNameMax);
  g_k.name = g_k.device_text;
  g_k.latency_ms = params.latency_ms;
  g_k.policy = out_start_options(params);
  std::memset(&g_k.table, 0, sizeof g_k.table);
  g_k.pin_cores = params.pin_cores;
  g_k.open = false;
  g_k.open_bits = 0;
  set_active_output_backend(OutputBackend::KernelStreaming);
  probe_cache_set_kernel_streaming(wdmks_probe, wdmks_caps);
  // Nothing needs undoing here, because neither events nor thread have been created.
  if (!out_sink_init(log_level, g_k.device_text.c_str(), params)) return false;
  g_k.stop_event = std::make_unique<AudioEvent>(false);
  g_k.output_on_event = std::make_unique<AudioEvent>(false);
  g_k.format_event = std::make_unique<AudioEvent>(false);
  // Manual-reset, unlike the other three, so it stays set once the thread has finished.
  g_k.thread_done = std::make_unique<AudioEvent>(true);
  // Set before the thread starts, or its loop could end at once.
  g_k.running = true;
  try {
    g_k.thread = std::thread(wdmks_render_thread);
  } catch (...) {
    g_k.running = false;
    return false;
  }
  // Failure here is not fatal: playback works, but device changes go unnoticed by the watch.
  if (!wasapi_notify_init(g_k.device_text, log_level))
    BUF_LOG_WARN("hot-plug monitoring unavailable - falling back to manual restart on device change");
  return true;
}

void wdmks_stop() {
  BUF_LOG_INFO("close output (WDM-KS)");
  hotplug_stop();
  // Cleared before the event is set, so a thread woken by it finds running already false.
  g_k.running = false;
  if (g_k.stop_event) g_k.stop_event->set();
  if (g_k.thread.joinable()) {
    // The limited wait keeps a thread stuck in a driver call from blocking the caller for good.
    if (g_k.thread_done->wait(out_scaled_ms(kRenderThreadStopMs))) {
      g_k.thread.join();
    } else {
      // A stuck render thread is left behind with what it uses.
      g_k.thread.detach();
      (void)g_k.stop_event.release();
      (void)g_k.output_on_event.release();
      (void)g_k.format_event.release();
      (void)g_k.thread_done.release();
      (void)g_k.pin.release();
      // Leaves paired alone too, since the detached thread may still be using it.
      return;
    }
  }
  // The thread has been joined or never ran, so nothing waits on these events any more.
  g_k.stop_event.reset();
  g_k.output_on_event.reset();
  g_k.format_event.reset();
  g_k.thread_done.reset();
  g_k.paired.reset();
}
