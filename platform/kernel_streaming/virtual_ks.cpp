/*
 * Simulates a DAC described by text settings: a clock thread plays what a render pin is given, at
 * the pace of the format, and can capture it to a WAV file. Settings are parsed key by key into a
 * hardware record, and apply matches such records by path with the devices already held. A filter
 * is opened by path and creates the pins; both work from copies of the settings taken when they
 * were made. Locks nest in one order, the system's list, then a device, then a pin, and a removal
 * goes from the device to its pins and their owners.
 */
#include "platform/kernel_streaming/virtual_ks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

#include "platform/audio_endpoints/wav_capture.h"
#include "platform/fs/files.h"
#include "platform/thread/thread_priority.h"

namespace platform::ks {
namespace {

// The bridge pin has the highest number, so the filter's test "pin > kBridgePin" refuses all
// unknown pins.
constexpr uint32_t kRenderPin = 0;
constexpr uint32_t kBridgePin = 1;

using audio::parse_formats;
using audio::parse_u32;
using audio::trim;


// "min-max" or one value.
bool parse_span(const std::string& s, uint32_t& lo, uint32_t& hi) {
  size_t dash = s.find('-');
  // One value sets both ends: "16" gives 16 to 16, while "44100-192000" gives 44100 to 192000. A
  // span written downwards, such as "24-16", is refused, so lo <= hi holds on success.
  if (dash == std::string::npos) return parse_u32(trim(s), lo) && (hi = lo, true);
  return parse_u32(trim(s.substr(0, dash)), lo) && parse_u32(trim(s.substr(dash + 1)), hi) && lo <= hi;
}

// The spellings are matched exactly, case included: "headphones" is taken, "Headphones" is a bad
// value.
const std::map<std::string, PinCategory>& category_names() {
  static const std::map<std::string, PinCategory> kNames = {
      {"none", PinCategory::None},
      {"speaker", PinCategory::Speaker},
      {"headphones", PinCategory::Headphones},
      {"headMountedDisplay", PinCategory::HeadMountedDisplayAudio},
      {"desktopSpeaker", PinCategory::DesktopSpeaker},
      {"roomSpeaker", PinCategory::RoomSpeaker},
      {"communicationSpeaker", PinCategory::CommunicationSpeaker},
      {"lfe", PinCategory::LowFrequencyEffectsSpeaker},
      {"analog", PinCategory::AnalogConnector},
      {"digital", PinCategory::DigitalAudioInterface},
      {"line", PinCategory::LineConnector},
      {"legacy", PinCategory::LegacyAudioConnector},
      {"spdif", PinCategory::SpdifInterface},
  };
  return kNames;
}

using audio::make_folders;
using audio::slug;

// Atomic because pins on different threads may start at once, and two captures of one process must
// not share a file name.
std::atomic<unsigned> g_capture_seq{0};

}  // namespace

// The rate must be listed in any case. A format list given for that rate then replaces the general
// list rather than adding to it, and both the valid and the container bits have to match: 24 valid
// bits in 32 do not pass for 24 in 24.
bool VirtualFilterHardware::accepts(const audio::PcmFormat& f) const {
  if (f.channels != 2) return false;
  if (std::find(rates.begin(), rates.end(), f.rate) == rates.end()) return false;
  auto it = rate_formats.find(f.rate);
  const auto& list = it != rate_formats.end() ? it->second : formats;
  return std::find(list.begin(), list.end(), audio::AcceptedFormat{f.valid_bits, f.container_bits}) != list.end();
}

// Applies one setting to the record. On false the error text is set, but the record may already be
// changed, since lists are cleared before their items are read; a caller should not use it then.
bool parse_filter_key(VirtualFilterHardware& f, const std::string& key, const std::string& value,
                      const std::string& base_dir, std::string& error) {
  bool ok = true;
  if (key == "name") {
    f.name = value;
  } else if (key == "description") {
    f.description = value;
  } else if (key == "path") {
    f.path = value;
    ok = !value.empty();
  } else if (key == "present") {
    ok = value == "0" || value == "1";
    f.present = value == "1";
  } else if (key == "category") {
    auto it = category_names().find(value);
    ok = it != category_names().end();
    if (ok) f.category = it->second;
  } else if (key == "pins") {
    f.interfaces.clear();
    for (const std::string& p : audio::split_list(value)) {
      if (p == "waveRT") f.interfaces.push_back(PinInterface::Looped);
      else if (p == "waveCyclic") f.interfaces.push_back(PinInterface::Streaming);
      else ok = false;
    }
  } else if (key == "ranges") {
    f.ranges.clear();
    for (const std::string& r : audio::split_list(value)) {
      DataRange d;
      // "other" stands for a range that is not integer PCM and keeps zero limits. The normal form
      // is rates, a slash, then bits: "44100-192000/16-24".
      if (r == "other") {
        d.audio_pcm = false;
        f.ranges.push_back(d);
        continue;
      }
      size_t slash = r.find('/');
      if (slash == std::string::npos || !parse_span(r.substr(0, slash), d.min_rate, d.max_rate) ||
          !parse_span(r.substr(slash + 1), d.min_bits, d.max_bits)) {
        ok = false;
        break;
      }
      f.ranges.push_back(d);
    }
  } else if (key == "rates") {
    f.rates.clear();
    for (const std::string& r : audio::split_list(value)) {
      uint32_t v = 0;
      // Zero is refused because play_time divides by the rate of the pin's format.
      if (!parse_u32(r, v) || v == 0) ok = false;
      f.rates.push_back(v);
    }
  } else if (key == "formats") {
    ok = parse_formats(value, f.formats);
  } else if (key.rfind("formats.", 0) == 0) {
    // The rate is what follows the eight characters of "formats.", so "formats.96000" sets the
    // list for 96000 alone.
    uint32_t rate = 0;
    std::vector<audio::AcceptedFormat> list;
    ok = parse_u32(key.substr(8), rate) && parse_formats(value, list);
    if (ok) f.rate_formats[rate] = list;
  } else if (key == "clock") {
    char* end = nullptr;
    f.clock = std::strtod(value.c_str(), &end);
    // The whole text must be a number. The clock is a divisor in play_time, so zero and negative
    // values are refused; the comparisons also turn away infinity and not-a-number.
    ok = !value.empty() && end == value.c_str() + value.size() && f.clock > 0 && f.clock <= 1000;
  } else if (key == "capture") {
    // A relative directory is taken from base_dir, an absolute one as it stands. An empty value
    // turns capturing off.
    f.capture_dir = value.empty() || value[0] == '/' || base_dir.empty() ? value : base_dir + "/" + value;
  } else if (key == "rtBufferFrames") {
    ok = parse_u32(value, f.rt_buffer_frames);
  } else if (key == "positionRegister") {
    ok = parse_u32(value, f.position_register) &&
         (f.position_register == 0 || f.position_register == 32 || f.position_register == 64);
  } else if (key == "packetCount") {
    ok = value == "0" || value == "1";
    f.packet_count = value == "1";
  } else if (key == "audioPosition") {
    ok = value == "0" || value == "1";
    f.audio_position = value == "1";
  } else if (key == "framingFrames") {
    ok = parse_u32(value, f.framing_frames);
  } else if (key == "nodes") {
    ok = parse_u32(value, f.nodes);
  } else if (key == "muteRefused") {
    f.mute_refused.clear();
    for (const std::string& n : audio::split_list(value)) {
      uint32_t v = 0;
      if (!parse_u32(n, v)) ok = false;
      f.mute_refused.push_back(v);
    }
  } else {
    error = "unknown setting " + key;
    return false;
  }
  if (!ok) error = "bad value for " + key + ": " + value;
  return ok;
}

// Returns the first required key not among those seen, or an empty string when none is missing.
// Either a name or a description is enough; with neither, "name" is reported.
std::string missing_filter_key(const std::vector<std::string>& seen) {
  for (const char* k : {"present", "pins", "ranges", "rates", "formats"})
    if (std::find(seen.begin(), seen.end(), k) == seen.end()) return k;
  if (std::find(seen.begin(), seen.end(), "name") == seen.end() &&
      std::find(seen.begin(), seen.end(), "description") == seen.end())
    return "name";
  return "";
}

// A path given in the settings is kept. The index tells filters of the same name apart, but it
// also becomes part of the identity that apply compares: a filter without its own path that gets
// another index counts as another device.
void complete_filter(VirtualFilterHardware& f, size_t index) {
  if (f.path.empty())
    f.path = "\\\\?\\virtual#" + slug(f.name.empty() ? f.description : f.name) + "#" + std::to_string(index) +
             "#{audio}\\global";
}

// ---- the devices and their pins ----

class VirtualPin;

// The state of one device, shared by the system's list, open filters and pins, so it outlives its
// place in the list for as long as one of them holds it.
class VirtualFilterDevice {
 public:
  explicit VirtualFilterDevice(VirtualFilterHardware h) : hw_(std::move(h)) {}
  VirtualFilterHardware hardware() {
    std::lock_guard<std::mutex> g(mu_);
    return hw_;
  }
  void update(const VirtualFilterHardware& h) {
    std::lock_guard<std::mutex> g(mu_);
    // Presence is left as it was, because a change of it must go through set_present, which also
    // marks and tells the open pins.
    bool present = hw_.present;
    hw_ = h;
    hw_.present = present;
  }
  bool present() {
    std::lock_guard<std::mutex> g(mu_);
    return hw_.present;
  }
  void set_present(bool p);
  void add_pin(const std::shared_ptr<std::atomic<bool>>& gone, std::function<void()> on_removal) {
    std::lock_guard<std::mutex> g(mu_);
    pins_.push_back({gone, std::move(on_removal)});
  }
  // Once this returns, a removal no longer calls into the pin.
  void remove_pin(const std::shared_ptr<std::atomic<bool>>& gone) {
    std::lock_guard<std::mutex> g(mu_);
    // The pin is found by its flag; links whose pin no longer exists are dropped on the way.
    pins_.erase(std::remove_if(pins_.begin(), pins_.end(),
                               [&](const PinLink& l) { return l.gone.lock() == gone || l.gone.expired(); }),
                pins_.end());
  }

 private:
  // The flag is held weakly, so the device does not keep a pin's state alive and can tell when the
  // pin is gone.
  struct PinLink {
    std::weak_ptr<std::atomic<bool>> gone;
    std::function<void()> on_removal;
  };
  std::mutex mu_;
  VirtualFilterHardware hw_;
  std::vector<PinLink> pins_;
};

class VirtualPin : public QueuedPin {
 public:
  // The block is the size of one frame in bytes: 2 channels of 32-bit containers make 2 * 32 / 8 =
  // 8. The link to the device is made last, when the members that a removal uses are in place.
  VirtualPin(std::shared_ptr<VirtualFilterDevice> dev, PinInterface kind, const audio::PcmFormat& f)
      : dev_(std::move(dev)), hw_(dev_->hardware()), kind_(kind), format_(f),
        block_(static_cast<uint32_t>(f.channels) * f.container_bits / 8),
        gone_(std::make_shared<std::atomic<bool>>(false)) {
    dev_->add_pin(gone_, [this] { device_removed(); });
  }
  // The order matters. Unlinking comes first, so that no removal can call into a half-destroyed
  // pin. The clock thread is joined before the packets are cancelled and the capture closed, as it
  // uses both. Packets still queued complete as cancelled here, so their owner must keep them
  // until the pin is closed.
  ~VirtualPin() override {
    dev_->remove_pin(gone_);
    stop_clock();
    removal_.clear();
    gone_->store(true);
    cancel();
    capture_.close();
  }

  uint32_t set_state(PinState s) override {
    if (*gone_) return kKsDeviceGone;
    if (s == PinState::Run) {
      if (!running_) start_clock();
    } else {
      // Stop, Acquire and Pause all halt the clock alike. The position counter and queued packets
      // are kept; a packet cut short stays at the front and is played from its start at the next
      // Run, and a looped pin begins again with its first half.
      stop_clock();
    }
    state_ = s;
    return kKsOk;
  }
  uint32_t allocator_framing(uint32_t& frame_bytes, uint32_t& frames) override {
    if (*gone_) return kKsDeviceGone;
    if (hw_.framing_frames == 0) return kKsNotSupported;
    frame_bytes = hw_.framing_frames * block_;
    frames = 1;
    return kKsOk;
  }
  uint32_t rt_buffer(uint32_t requested, uint32_t, uint8_t*& data, uint32_t& actual) override {
    if (*gone_) return kKsDeviceGone;
    if (kind_ != PinInterface::Looped) return kKsNotSupported;
    // A size fixed in the settings overrides the request; otherwise the request is rounded down to
    // whole frames. With 8-byte frames, 3845 bytes give 480 frames, and 3840 is reported back. The
    // caller must go by the actual size.
    uint32_t frames = hw_.rt_buffer_frames ? hw_.rt_buffer_frames : requested / block_;
    buffer_.assign(static_cast<size_t>(frames) * block_, 0);
    // An odd count leaves the extra frame to the second half: 441 frames split into 220 and 221.
    first_half_ = frames / 2;
    data = buffer_.data();
    actual = static_cast<uint32_t>(buffer_.size());
    return kKsOk;
  }
  uint32_t rt_register_notification(AudioEvent* e) override {
    if (*gone_) return kKsDeviceGone;
    // The buffer has to be obtained first. The lock is needed because the clock thread reads the
    // event pointer while it plays.
    if (buffer_.empty()) return kKsFailed;
    std::lock_guard<std::mutex> g(mu_);
    notify_ = e;
    return kKsOk;
  }
  uint32_t rt_position_register(const std::atomic<uint64_t>*& reg, uint32_t& width) override {
    if (*gone_) return kKsDeviceGone;
    if (hw_.position_register == 0 || buffer_.empty()) return kKsNotSupported;
    // The register is the running byte total and does not wrap at the buffer's end: with a
    // 3840-byte buffer, 5760 means offset 1920 in the second pass.
    reg = &played_;
    width = hw_.position_register;
    return kKsOk;
  }
  uint32_t rt_packet_count(uint32_t& count) override {
    if (*gone_) return kKsDeviceGone;
    if (!hw_.packet_count) return kKsNotSupported;
    count = packets_.load();
    return kKsOk;
  }
  uint32_t audio_position(uint64_t& play, uint64_t& write) override {
    if (*gone_) return kKsDeviceGone;
    if (!hw_.audio_position) return kKsNotSupported;
    // Both offsets are the same total, which moves on in steps as a half or a packet ends, not
    // smoothly in between.
    play = write = played_.load();
    return kKsOk;
  }
  uint32_t submit(Packet& p) override {
    if (*gone_) return kKsDeviceGone;
    if (kind_ != PinInterface::Streaming) return kKsNotSupported;
    // Only a pointer is queued, so the packet and its data must stay in place until it completes.
    const bool idle = enqueue(p);
    // The driver waits for a packet only when it has none queued; waking it in the middle
    // of one it is playing would cost both threads a switch for nothing.
    if (idle) cv_.notify_all();
    return kKsOk;
  }

 private:
  // Called by the device as it goes away: every call now fails, and the owner is told.
  void device_removed() {
    // The device has already set the gone flag and holds its own lock here. A listener must
    // therefore not close the pin from this call, as the destructor needs that lock to unlink. The
    // clock thread is only asked to end; the destructor joins it.
    set_stop(true);
    removal_.tell(RemovalAction::RemoveComplete);
  }

  void open_capture() {
    // A capture already open is carried on, so pausing and running again adds to the same file. A
    // failure to open is reported but does not keep the pin from playing.
    if (capture_.is_open() || hw_.capture_dir.empty() || !make_folders(hw_.capture_dir)) return;
    char name[64];
    std::snprintf(name, sizeof name, "-%d-%04u.wav", static_cast<int>(getpid()), g_capture_seq.fetch_add(1) + 1);
    std::string path = hw_.capture_dir + "/" + slug(hw_.name.empty() ? hw_.description : hw_.name) + name;
    if (!capture_.open(path, format_)) audio::audio_diagnostic("virtual DAC: cannot write " + path);
  }

  void start_clock() {
    open_capture();
    // The stop request must be withdrawn before the thread starts, or its loop would end at once.
    set_stop(false);
    running_ = true;
    clock_thread_ = std::thread([this] {
      set_current_thread_name("vdac-pin");
      kind_ == PinInterface::Looped ? run_looped() : run_streaming();
    });
  }
  void stop_clock() {
    set_stop(true);
    // Joining also makes a later start possible, since assigning to a thread object that is still
    // joinable ends the program. Without a thread this does nothing, so it may be called
    // repeatedly.
    if (clock_thread_.joinable()) clock_thread_.join();
    running_ = false;
  }

  // A clock above 1 plays faster than real time: 480 frames at 48000 last 10 ms with clock 1 and 5
  // ms with clock 2.
  std::chrono::steady_clock::duration play_time(uint64_t frames) const {
    using namespace std::chrono;
    return duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(frames) / format_.rate / hw_.clock));
  }

  // The driver plays the halves of the cyclic buffer in turn and signals after each.
  void run_looped() {
    const uint64_t total = buffer_.size() / block_;
    uint32_t half = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_ && !*gone_) {
      const uint64_t first = first_half_, frames = half == 0 ? first : total - first;
      // The deadline is advanced from the previous one, not from the present time, so small delays
      // in waking do not add up.
      next += play_time(frames);
      if (cv_.wait_until(lk, next, [&] { return stop_ || gone_->load(); })) break;
      const size_t off = half == 0 ? 0 : static_cast<size_t>(first) * block_;
      // The half is read when its time is over and signalled afterwards, so its owner has until
      // then to fill it. With 441 frames of 8 bytes, the second half starts at byte 1760 and is
      // 1768 bytes long.
      capture_.append(buffer_.data() + off, static_cast<size_t>(frames) * block_);
      // The counters move before the event is set, so that an owner woken by it reads the position
      // and count that include this half.
      played_ += frames * block_;
      ++packets_;
      half ^= 1;
      if (notify_) notify_->set();
      // This thread run late (a busy machine, not the device) must not play the next
      // halves back to back: the half just signalled would be played again before its
      // owner had a half's time to fill it. Its time then starts from now.
      if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
    }
  }

  // The driver plays queued packets one after another; with none queued it waits.
  void run_streaming() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_ && !*gone_) {
      if (!cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stop_ || gone_->load() || !queue_.empty(); }))
        continue;
      if (stop_ || *gone_) break;
      // The packet stays at the front while it plays. That lets cancel find it, and lets enqueue
      // see that the thread is busy.
      Packet* p = queue_.front();
      auto until = std::chrono::steady_clock::now() + play_time(p->bytes / block_);
      if (cv_.wait_until(lk, until, [&] { return stop_ || gone_->load(); })) break;
      if (queue_.empty() || queue_.front() != p) continue;  // cancelled meanwhile
      queue_.pop_front();
      capture_.append(p->data, p->bytes);
      played_ += p->bytes;
      // Completed without the lock, so that the woken owner can submit again without waiting. The
      // packet must not be touched after this, as the owner may reuse it at once.
      lk.unlock();
      complete_packet(*p, kKsOk);
      lk.lock();
    }
  }

  // Declared before the settings because their copy is read through this pointer, and members are
  // initialised in the order of declaration.
  std::shared_ptr<VirtualFilterDevice> dev_;
  const VirtualFilterHardware hw_;
  const PinInterface kind_;
  const audio::PcmFormat format_;
  const uint32_t block_;
  // Set once and never cleared: a pin whose device was removed stays unusable even when the device
  // returns, and a new pin has to be created.
  std::shared_ptr<std::atomic<bool>> gone_;
  PinState state_ = PinState::Stop;
  std::vector<uint8_t> buffer_;
  uint32_t first_half_ = 0;
  // Bytes played since the pin was created; atomic because callers read it, also through the
  // position register, without the lock.
  std::atomic<uint64_t> played_{0};
  std::atomic<uint32_t> packets_{0};
  // Guarded by the pin's lock and not owned; the event must outlive its use by the clock thread.
  AudioEvent* notify_ = nullptr;
  bool running_ = false;
  std::thread clock_thread_;
  audio::WavCapture capture_;
};

// Told under the lock, so that a pin being closed waits until its owner has heard.
void VirtualFilterDevice::set_present(bool p) {
  std::lock_guard<std::mutex> g(mu_);
  hw_.present = p;
  if (p) return;
  for (auto& link : pins_)
    if (auto gone = link.gone.lock(); gone && !gone->exchange(true)) link.on_removal();
  pins_.clear();
}

namespace {

// Answers about the pins come from the settings copied at opening, even after the device has gone;
// create_pin is the call that asks the device whether it is still present.
class VirtualFilter : public Filter {
 public:
  explicit VirtualFilter(std::shared_ptr<VirtualFilterDevice> d) : dev_(std::move(d)), hw_(dev_->hardware()) {}

  uint32_t pin_count(uint32_t& count) override {
    count = 2;
    return kKsOk;
  }
  uint32_t pin_dataflow(uint32_t pin, Dataflow& out) override {
    if (pin > kBridgePin) return kKsNotFound;
    out = pin == kRenderPin ? Dataflow::In : Dataflow::Out;
    return kKsOk;
  }
  uint32_t pin_communication(uint32_t pin, Communication& out) override {
    if (pin > kBridgePin) return kKsNotFound;
    out = pin == kRenderPin ? Communication::Sink : Communication::None;
    return kKsOk;
  }
  uint32_t pin_category(uint32_t pin, PinCategory& out) override {
    if (pin > kBridgePin) return kKsNotFound;
    out = pin == kRenderPin ? hw_.category : PinCategory::None;
    return kKsOk;
  }
  uint32_t pin_data_ranges(uint32_t pin, std::vector<DataRange>& out) override {
    if (pin > kBridgePin) return kKsNotFound;
    out = pin == kRenderPin ? hw_.ranges : std::vector<DataRange>{};
    return kKsOk;
  }
  uint32_t pin_interfaces(uint32_t pin, std::vector<PinInterface>& out) override {
    if (pin > kBridgePin) return kKsNotFound;
    out = pin == kRenderPin ? hw_.interfaces : std::vector<PinInterface>{PinInterface::Streaming};
    return kKsOk;
  }
  uint32_t node_count(uint32_t& count) override {
    count = hw_.nodes;
    return kKsOk;
  }
  uint32_t set_node_mute(uint32_t node, bool) override {
    // Nodes are numbered from 0 to nodes - 1. An accepted mute has no effect on what is played or
    // captured.
    if (node >= hw_.nodes) return kKsNotFound;
    return std::find(hw_.mute_refused.begin(), hw_.mute_refused.end(), node) != hw_.mute_refused.end()
               ? kKsNotSupported
               : kKsOk;
  }
  uint32_t create_pin(uint32_t pin, PinInterface kind, const audio::PcmFormat& f,
                      std::unique_ptr<Pin>& out) override {
    if (!dev_->present()) return kKsDeviceGone;
    if (pin != kRenderPin) return kKsFailed;
    if (std::find(hw_.interfaces.begin(), hw_.interfaces.end(), kind) == hw_.interfaces.end()) return kKsFailed;
    if (!hw_.accepts(f)) return kKsFailed;
    out = std::make_unique<VirtualPin>(dev_, kind, f);
    return kKsOk;
  }

 private:
  std::shared_ptr<VirtualFilterDevice> dev_;
  const VirtualFilterHardware hw_;
};

}  // namespace

// The order is that of the records last given to apply; absent devices are left out.
uint32_t VirtualFilters::enumerate(std::vector<FilterInterface>& out) {
  out.clear();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& f : filters_) {
    if (!f->present()) continue;
    VirtualFilterHardware h = f->hardware();
    out.push_back({h.path, h.name, h.description});
  }
  return kKsOk;
}

uint32_t VirtualFilters::open_filter(const std::string& path, std::unique_ptr<Filter>& out) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& f : filters_) {
    // An absent device is treated as unknown, even though its record is still in the list.
    if (f->present() && f->hardware().path == path) {
      out = std::make_unique<VirtualFilter>(f);
      return kKsOk;
    }
  }
  return kKsNotFound;
}

// Brings the list in line with the records read. With A and B present before, and B and C present
// in the new records, C is an arrival, A a removal, and B keeps its device and its open pins.
void VirtualFilters::apply(const std::vector<VirtualFilterHardware>& read, int& arrivals, int& removals) {
  arrivals = removals = 0;
  std::vector<std::shared_ptr<VirtualFilterDevice>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::shared_ptr<VirtualFilterDevice>> next;
    std::vector<bool> kept(filters_.size(), false);
    for (const VirtualFilterHardware& h : read) {
      std::shared_ptr<VirtualFilterDevice> dev;
      for (size_t i = 0; i < filters_.size(); ++i) {
        // An old device is matched at most once, so two records with the same path do not end up
        // sharing one device.
        if (!kept[i] && filters_[i]->hardware().path == h.path) {
          dev = filters_[i];
          kept[i] = true;
          break;
        }
      }
      if (!dev) {
        dev = std::make_shared<VirtualFilterDevice>(h);
        if (h.present) ++arrivals;
      } else {
        // Presence is read before the update so that it can be compared with the new record. A
        // device that arrives is marked at once, as this calls no listener; one that leaves is put
        // aside to be told later.
        bool was = dev->present();
        dev->update(h);
        if (was && !h.present) {
          gone.push_back(dev);
          ++removals;
        } else if (!was && h.present) {
          dev->set_present(true);
          ++arrivals;
        }
      }
      next.push_back(dev);
    }
    for (size_t i = 0; i < filters_.size(); ++i) {
      // Devices not in the new records leave the list. Those already absent are not counted as
      // removed a second time.
      if (!kept[i] && filters_[i]->present()) {
        gone.push_back(filters_[i]);
        ++removals;
      }
    }
    filters_ = std::move(next);
  }
  // Outside the lock: the pins' owners are told and may call back into the system.
  for (auto& d : gone) d->set_present(false);
}

}  // namespace platform::ks
