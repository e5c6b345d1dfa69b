#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_endpoints/audio_endpoints.h"
#include "platform/audio_endpoints/audio_event.h"

// The kernel-streaming layer: a DAC's driver reached directly, without the system's
// mixer. Filters are found by their interface path; each has pins with a data flow, a
// communication kind, a category, the data ranges it claims and the streaming
// interfaces it offers. A render pin is created at one exact format and driven either as
// a looped pin (a cyclic buffer the driver plays, with a notification per half and a
// play position) or as a streaming pin (queued write packets that complete one by one).
namespace platform::ks {

// Results; the numbers appear in log lines.
enum KsStatus : uint32_t {
  kKsOk = 0,
  kKsFailed = 31,          // the driver refused the request
  kKsNotFound = 2,         // no such filter or pin
  kKsDeviceGone = 1167,    // the device was removed
  kKsNotSupported = 50,    // the property is not offered
  kKsCancelled = 995,      // a packet was cancelled before it completed
};

enum class Dataflow { In, Out };
enum class Communication { None, Sink, Source, Both, Bridge };
// The streaming interfaces of a pin: looped (a driver-mapped cyclic buffer) or plain
// streaming (write packets).
enum class PinInterface { Looped, Streaming };
enum class PinState { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

// What a render pin's category says it is connected to.
enum class PinCategory {
  None,
  Speaker,
  Headphones,
  HeadMountedDisplayAudio,
  DesktopSpeaker,
  RoomSpeaker,
  CommunicationSpeaker,
  LowFrequencyEffectsSpeaker,
  AnalogConnector,
  DigitalAudioInterface,
  LineConnector,
  LegacyAudioConnector,
  SpdifInterface,
};

// One audio data range of a pin: integer PCM (or another format, which is skipped) within
// the rate and bit limits.
struct DataRange {
  bool audio_pcm = true;
  uint32_t max_channels = 2;
  uint32_t min_bits = 0, max_bits = 0;
  uint32_t min_rate = 0, max_rate = 0;
};

// A present device interface of the audio class.
struct FilterInterface {
  std::string path;           // the interface path
  std::string friendly_name;  // empty when the device has none
  std::string description;    // the device's description, used when there is no friendly name
};

// Why the device of an open pin goes away.
enum class RemovalAction { QueryRemove = 2, RemovePending = 4, RemoveComplete = 5 };
using RemovalNotify = std::function<void(RemovalAction)>;

// A write packet of a streaming pin. The pin sets `done` when the packet completed (or was
// cancelled) and `status` to the result.
struct Packet {
  uint8_t* data = nullptr;
  uint32_t bytes = 0;
  std::atomic<bool> pending{false};
  std::atomic<uint32_t> status{kKsOk};
  AudioEvent* done = nullptr;
};

// Marks a packet done with the result and wakes its owner.
inline void complete_packet(Packet& p, uint32_t status) {
  p.status = status;
  p.pending = false;
  if (p.done) p.done->set();
}

// Who is told that a pin's device went away; shared by the implementations' pins.
class RemovalListeners {
 public:
  int add(RemovalNotify cb) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_[next_id_] = std::move(cb);
    return next_id_++;
  }
  void remove(int id) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.erase(id);
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.clear();
  }
  // Told outside the lock, so that a listener may call back into the pin.
  void tell(RemovalAction a) {
    std::vector<RemovalNotify> cbs;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [id, cb] : listeners_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(a);
  }

 private:
  std::mutex mu_;
  std::map<int, RemovalNotify> listeners_;
  int next_id_ = 1;
};

class Pin {
 public:
  virtual ~Pin() = default;
  virtual uint32_t set_state(PinState s) = 0;
  // Frame size in bytes and frames per frame of the driver's allocator.
  virtual uint32_t allocator_framing(uint32_t& frame_bytes, uint32_t& frames) = 0;

  // Looped pins. The buffer stays valid until the pin is closed.
  virtual uint32_t rt_buffer(uint32_t requested_bytes, uint32_t notifications, uint8_t*& data,
                             uint32_t& actual_bytes) = 0;
  virtual uint32_t rt_register_notification(AudioEvent* e) = 0;
  // The play position in bytes, counted on; read as `width` bits (32 or 64).
  virtual uint32_t rt_position_register(const std::atomic<uint64_t>*& reg, uint32_t& width) = 0;
  virtual uint32_t rt_packet_count(uint32_t& count) = 0;
  // Play and write offsets in bytes.
  virtual uint32_t audio_position(uint64_t& play, uint64_t& write) = 0;

  // Streaming pins: queues a packet (kKsOk: accepted and pending).
  virtual uint32_t submit(Packet& p) = 0;
  // Completes every pending packet as cancelled.
  virtual void cancel() = 0;

  // Tells of the removal of the pin's device; 0 when not available.
  virtual int register_removal(RemovalNotify cb) = 0;
  virtual void unregister_removal(int id) = 0;
};

// What the implementations' pins keep alike: the queue of streaming packets, the lock and
// wake-up the thread that plays them waits on, its stop request, and who is told of the
// device's removal.
class QueuedPin : public Pin {
 public:
  void cancel() override {
    std::deque<Packet*> q;
    {
      std::lock_guard<std::mutex> g(mu_);
      q.swap(queue_);
    }
    for (Packet* p : q) complete_packet(*p, kKsCancelled);
  }
  int register_removal(RemovalNotify cb) override { return removal_.add(std::move(cb)); }
  void unregister_removal(int id) override { removal_.remove(id); }

 protected:
  // Queues the packet as pending; true when none was queued before it.
  bool enqueue(Packet& p) {
    p.status = kKsOk;
    p.pending = true;
    std::lock_guard<std::mutex> g(mu_);
    const bool idle = queue_.empty();
    queue_.push_back(&p);
    return idle;
  }
  // A stop is told to the waiting thread at once; a start is read when it begins.
  void set_stop(bool stop) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = stop;
    }
    if (stop) cv_.notify_all();
  }

  std::deque<Packet*> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  RemovalListeners removal_;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual uint32_t pin_count(uint32_t& count) = 0;
  virtual uint32_t pin_dataflow(uint32_t pin, Dataflow& out) = 0;
  virtual uint32_t pin_communication(uint32_t pin, Communication& out) = 0;
  virtual uint32_t pin_category(uint32_t pin, PinCategory& out) = 0;
  virtual uint32_t pin_data_ranges(uint32_t pin, std::vector<DataRange>& out) = 0;
  virtual uint32_t pin_interfaces(uint32_t pin, std::vector<PinInterface>& out) = 0;
  // Topology nodes and their mute control.
  virtual uint32_t node_count(uint32_t& count) = 0;
  virtual uint32_t set_node_mute(uint32_t node, bool mute) = 0;
  // Creates a pin in the stop state; the format must be one the pin takes exactly.
  virtual uint32_t create_pin(uint32_t pin, PinInterface kind, const audio::PcmFormat& f,
                              std::unique_ptr<Pin>& out) = 0;
};

class KsSystem {
 public:
  virtual ~KsSystem() = default;
  // The present interfaces of the audio class, in a stable order.
  virtual uint32_t enumerate(std::vector<FilterInterface>& out) = 0;
  virtual uint32_t open_filter(const std::string& path, std::unique_ptr<Filter>& out) = 0;
};

// The system's kernel-streaming devices: the virtual DAC's filters when VIRTUAL_DAC_FILE
// is set, else none.
KsSystem& ks_system();
// Tests put a double in place of the system; null restores it.
void set_ks_system(std::shared_ptr<KsSystem> sys);

}  // namespace platform::ks
