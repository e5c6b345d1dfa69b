#pragma once
#include <memory>

#include "platform/kernel_streaming/kernel_streaming.h"

// Kernel-streaming filters over ALSA: each playback device is a filter with one render
// pin. A looped pin is the device in mmap mode, fed half by half from the cyclic buffer
// the back end fills; a streaming pin is the device with interleaved writes, one packet
// at a time. The data ranges come from the device's hardware parameter space.
namespace platform::ks {

std::shared_ptr<KsSystem> make_alsa_filters();

}  // namespace platform::ks
