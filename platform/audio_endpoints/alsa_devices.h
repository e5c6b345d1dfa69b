#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_endpoints/audio_endpoints.h"

// The machine's real DACs through ALSA, talking to each device's driver directly: the
// PCM devices of the sound cards (hw:), and PCMs that the ALSA configuration defines and
// offers by a hint of their own. Every PCM is opened with the plugins that would
// resample, remix or convert turned off, so a format the device does not take is refused.
namespace platform::audio {

struct AlsaDevice {
  std::string pcm;   // the name snd_pcm_open takes
  std::string name;  // friendly name: "<device> (<card>)", or the hint's description
  bool has_instance_id = false;
  std::string instance_id;  // "USB\VID_xxxx&PID_yyyy\<card id>" for USB cards
  bool spdif = false;
};

// The playback devices now present, in card and device order, then the configured ones.
std::vector<AlsaDevice> alsa_list_devices();

// How a PCM is opened so that nothing between the program and the device converts.
constexpr int kAlsaOpenFlags = 0x00010000 | 0x00020000 | 0x00040000 | 0x00080000;

std::shared_ptr<AudioSystem> make_alsa_system();

}  // namespace platform::audio
