#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/audio_endpoints/audio_event.h"
#include "platform/audio_endpoints/render_priority.h"

// The small steps every render thread takes in the same order: wait for the next
// stream's format, open, check that the decoder has not moved on, raise the thread's
// priority, render, report why the loop ended, close.

// The engine parts the output calls, set once by the engine; a null entry does nothing
// (reads as false).
struct OutputHooks {
  bool (*format_pending)() = nullptr;  // a new stream's decoder has not announced its format
  void (*engine_wake)() = nullptr;     // wakes the controller (default: the sink's entry)
};
void out_set_hooks(const OutputHooks& hooks);
void out_engine_wake();

void out_set_log_level(int level);
int out_log_level();

// Waits of the output (format, retries, sessions, hot-plug quiet time, stops) are
// multiplied by this; tests shorten them.
void out_set_time_scale(double scale);
int out_scaled_ms(int ms);

constexpr int kFormatWaitMs = 500;
constexpr int kOpenRetryMs = 2000;

void out_wait_for_format(platform::AudioEvent& format_event);
// True when the device just opened no longer matches the decoder's latest format.
bool out_format_moved(uint32_t open_rate, bool native, uint32_t source_bits_at_open,
                      const char* stage);
// Sink lock held, after each pull: true when the loop must end and the device close.
bool out_format_changed(uint32_t open_rate, bool native, uint32_t source_bits_at_open);

// A registration of the render thread as a real-time task; null when refused.
struct MmcssTask {
  platform::audio::RenderPriority priority;
};
MmcssTask* out_mmcss_begin();
void out_mmcss_end(MmcssTask* task);

// Sink lock held, right before each pull.
void out_stamp_position();
void out_clear_dry_periods();
// After each render loop. No reason: an orderly end.
void out_session_end(const char* tag, const char* reason, uint32_t code, uint32_t packet_errors);
void out_set_gain(int32_t left, int32_t right);

// The steps both render threads take first: their rendering priority and, when asked,
// a core of their own; and before each open, the wait while no output is wanted (false:
// the back end stopped) and the back end's reopen flag, taken and cleared.
void out_place_render_thread(bool pin_cores);
bool out_wait_output_wanted(platform::AudioEvent& stop, platform::AudioEvent& output_on,
                            const std::atomic<bool>& running);
bool out_take_reopen_flag(int backend);

// What a device is opened for: the next stream's rate (else the current one), its bits
// and whether it is DoP, as the sink has them.
struct OpenRequest {
  uint32_t rate = 0;
  uint32_t source_bits = 0;
  uint32_t dop = 0;
};
OpenRequest out_open_request();
// The rate a format was found for becomes the sink's current rate.
void out_set_current_rate(uint32_t rate);
// The device is open at `rate` and no longer failed.
void out_device_opened(uint32_t rate);
// "DSD", "<n>-bit" or "n/a": the source's form, for the "opened" log line.
std::string out_original_format(const OpenRequest& request);

// What both back ends' starts log of their options, and the bit-depth policy they keep.
struct OutputStartParams;
struct BitDepthPolicy;
BitDepthPolicy out_start_options(const OutputStartParams& params);
// The sink's start with the back end's device text and the start record.
bool out_sink_init(int log_level, const char* device, const OutputStartParams& params);
