#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "renderer/base/config.h"

// The DAC watch of the UPnP process: follows audio devices being plugged in and removed,
// keeps whether the configured DAC is there (or one that still needs setting up), shows
// that in the renderer's name, and switches the output device to a connected DAC with
// saved settings or to the new name of the configured one. A switch rewrites the ini file
// and restarts the engine.

enum DacState : int32_t {
  kDacConnected = 0,   // the configured output device is there
  kDacMissing = 1,     // " [No DAC]"
  kDacNeedsSetup = 2,  // " [Setup DAC]"
};

namespace platform {
class AudioEvent;
}

// What the watch asks of the clock, so tests can run its quiet window on a clock of their
// own.
struct DacWatchClock {
  // Waits up to `ms` for the next device notification; true when one came.
  std::function<bool(platform::AudioEvent& notified, int ms)> wait;
};
DacWatchClock default_dac_watch_clock();
// For tests: the clock of the watch started next.
void dac_watch_set_clock(DacWatchClock clock);

void dac_watch_start(const Config& cfg);

// The name with the suffix of the current state.
std::string renderer_display_name(const std::string& name);
// The DAC is missing or needs setting up.
bool dac_problem();
// Empty when playing is possible, else "DAC not connected" or "Need to setup DAC".
std::string dac_error_text();
// The watch's last known state in words, without looking at the devices again: empty when
// the DAC is there, else "DAC not connected" or "Need to setup DAC".
std::string dac_state_text();
// Recomputes the state and, when it changed, announces the new name.
void update_renderer_name();
DacState dac_state();

DacState dac_check_now();
// The friendly names of all active render endpoints, in enumeration order.
std::vector<std::string> list_audio_endpoints();
// "Speakers (2- USB DAC)" in its normal form "Speakers (USB DAC)".
std::string normalize_device_name(const std::string& name);
// The list's entry equal to the name, else the first with the same normal form, else empty.
std::string match_device_name(const std::vector<std::string>& names, const std::string& name);
std::string find_dac_profile(const Config& cfg, const std::string& name);
void set_output_device_name(Config& cfg, const std::string& name);
void rename_dac_profile(Config& cfg, const std::string& key, const std::string& name);
// One look at the devices; at start-up from the devices present, else after an arrival.
void switch_dac(const Config& cfg, bool at_startup);
