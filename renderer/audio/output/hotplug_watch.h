#pragma once
#include <string>

#include "platform/audio_endpoints/audio_endpoints.h"

// Notices the configured DAC coming back after it was unplugged or switched off and
// makes the active back end reopen (re-resolve and re-probe) it. Losing the device is
// handled by the back ends themselves; the watch only logs that it saw it go.

constexpr int kHotplugQuietMs = 1500;
constexpr int kHotplugStopMs = 3000;
constexpr size_t kHotplugNameMax = 511;

// False when monitoring is not available (the back end plays on without it).
bool wasapi_notify_init(const std::string& device_name, int log_level);
void hotplug_stop();
void wasapi_notify_cb(platform::audio::EndpointChange change);
// How many times the watch begun last has looked at the endpoints after a change.
unsigned hotplug_looks();
// Whether an active endpoint's friendly name begins with the configured device.
bool endpoint_present(platform::audio::AudioSystem& system);
