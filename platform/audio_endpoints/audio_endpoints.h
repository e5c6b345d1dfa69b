#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_endpoints/audio_event.h"

namespace platform::ks {
class KsSystem;
}

// The audio endpoint layer: render endpoints with their properties, an exclusive-mode
// client per open, and arrival/removal notifications. The output back ends see devices
// only through this interface.
namespace platform::audio {

// Results of the layer's calls. The numbers are ours; they appear in hexadecimal in log
// lines so that a failure can be told apart.
enum AudioStatus : uint32_t {
  kAudioOk = 0,
  kAudioFailed = 0x80070001,
  kAudioDeviceInvalidated = 0x80070004,
  kAudioBufferSizeNotAligned = 0x80070019,
  kAudioNotInitialized = 0x80070021,
  kAudioUnsupportedFormat = 0x80070008,
  kAudioWrongState = 0x80070022,
};

enum class EndpointState { Active, NotPresent };

// What a format test or an open asks of the device: interleaved integer PCM.
struct PcmFormat {
  uint32_t rate = 0;
  uint16_t channels = 2;
  uint16_t container_bits = 0;  // 16, 24 or 32
  uint16_t valid_bits = 0;      // at most the container
};

constexpr uint32_t kFormFactorSpdif = 8;

// Time in 100-ns units, as device periods are given.
using Hns = int64_t;

class ExclusiveClient {
 public:
  virtual ~ExclusiveClient() = default;
  virtual bool format_supported(const PcmFormat& f) = 0;
  virtual uint32_t device_period(Hns& default_period, Hns& minimum_period) = 0;
  // Buffer duration and periodicity are both `period`.
  virtual uint32_t initialize(Hns period, const PcmFormat& f) = 0;
  virtual uint32_t buffer_size(uint32_t& frames) = 0;
  // The event is set once per device period after start.
  virtual uint32_t set_event(AudioEvent* e) = 0;
  virtual uint32_t render_service() = 0;
  virtual uint32_t start() = 0;
  // Drops what the device has queued; the client can be filled and started again.
  virtual uint32_t stop() = 0;
  virtual uint32_t get_buffer(uint32_t frames, uint8_t*& data) = 0;
  virtual uint32_t release_buffer(uint32_t frames, bool silent) = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // False when the property cannot be read.
  virtual bool friendly_name(std::string& out) = 0;
  virtual bool instance_id(std::string& out) = 0;
  virtual bool form_factor(uint32_t& out) = 0;
  virtual EndpointState state() = 0;
  virtual uint32_t activate(std::unique_ptr<ExclusiveClient>& out) = 0;
  // Number of other audio sessions on the endpoint that are playing now.
  virtual uint32_t active_sessions(int& count) = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

enum class EndpointChange { Arrival, Removal };
// Called on a thread of the layer's own; must return quickly.
using EndpointNotify = std::function<void(EndpointChange)>;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Active render endpoints in a stable order.
  virtual uint32_t enumerate_active(std::vector<EndpointPtr>& out) = 0;
  virtual uint32_t default_endpoint(EndpointPtr& out) = 0;
  // Returns a registration id, 0 when notifications are not available.
  virtual int register_notify(EndpointNotify cb) = 0;
  virtual void unregister_notify(int id) = 0;
  // The kernel-streaming side of the same hardware; null when it has none.
  virtual ks::KsSystem* kernel_streaming() { return nullptr; }
};

// The system's audio endpoints: the virtual DAC named by VIRTUAL_DAC_FILE when it is set,
// else the machine's ALSA devices.
AudioSystem& audio_system();
// Tests put a double in place of the system; null restores it.
void set_audio_system(std::shared_ptr<AudioSystem> sys);

// Where the layer reports problems of its own (an unreadable hardware file); by default
// standard error.
void set_audio_diagnostics(std::function<void(const std::string&)> sink);
void audio_diagnostic(const std::string& text);

}  // namespace platform::audio
