/*
 * Presents ALSA playback devices as filters with one output pin each, and maps that pin's two ways
 * of streaming onto snd_pcm writes. A filter keeps just the device name and opens the device
 * briefly for each capability query, while a pin holds it open for its whole life. Buffer sizes
 * are fixed by rt_buffer for a looped pin or by the first submit for a streaming one, and one of
 * these must come before Run. Run starts a worker thread that does the writing; Stop and Pause
 * join it. Caller and worker share the queue and stop flag under a mutex, and the positions as
 * atomics.
 */
#include "platform/kernel_streaming/alsa_ks.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio_endpoints/alsa_devices.h"

namespace platform::ks {
namespace {

struct FormatBits {
  snd_pcm_format_t format;
  uint32_t bits;
};
// Kept in ascending order of bits: pin_data_ranges takes the first match as the minimum and the
// last as the maximum.
constexpr FormatBits kFormats[] = {
    {SND_PCM_FORMAT_S16_LE, 16}, {SND_PCM_FORMAT_S24_3LE, 24}, {SND_PCM_FORMAT_S32_LE, 32}};

// 16 and 24-bit containers must be filled entirely, while a 32-bit one is accepted whatever its
// valid bits. Anything else becomes UNKNOWN, which set_format refuses.
snd_pcm_format_t pcm_format(const audio::PcmFormat& f) {
  if (f.container_bits == 16 && f.valid_bits == 16) return SND_PCM_FORMAT_S16_LE;
  if (f.container_bits == 24 && f.valid_bits == 24) return SND_PCM_FORMAT_S24_3LE;
  if (f.container_bits == 32) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

// A suspended stream (ESTRPIPE) counts as gone as well; no resume is tried.
bool gone_error(long err) { return err == -ENODEV || err == -EBADFD || err == -ESTRPIPE || err == -ENOENT; }

// Gives null whatever the reason for the failure, so callers report every failed open as a device
// that is gone.
snd_pcm_t* open_pcm(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  return snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, audio::kAlsaOpenFlags) < 0 ? nullptr : pcm;
}

// Opens the device and hands `look` its whole hardware parameter space, when it has one.
template <class Look>
uint32_t look_at_hardware(const std::string& name, Look look) {
  snd_pcm_t* pcm = open_pcm(name);
  if (!pcm) return kKsDeviceGone;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  // The result is kKsOk even when `look` was not called or found nothing; the caller's list is
  // then simply empty. `hw` lives on this stack frame and must not be kept.
  if (snd_pcm_hw_params_any(pcm, hw) >= 0) look(pcm, hw);
  snd_pcm_close(pcm);
  return kKsOk;
}

bool set_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const audio::PcmFormat& f, PinInterface kind) {
  const snd_pcm_format_t fmt = pcm_format(f);
  unsigned rate = f.rate;
  int dir = 0;
  const snd_pcm_access_t access =
      kind == PinInterface::Looped ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
  // Each call narrows the same parameter space, so it starts again from the full one. Resampling
  // is switched off and the rate must come back unchanged: if 44100 is asked for and the nearest
  // is 48000, the format is refused and not played at another rate.
  return fmt != SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_any(pcm, hw) >= 0 &&
         snd_pcm_hw_params_set_rate_resample(pcm, hw, 0) >= 0 &&
         snd_pcm_hw_params_set_access(pcm, hw, access) >= 0 && snd_pcm_hw_params_set_format(pcm, hw, fmt) >= 0 &&
         snd_pcm_hw_params_set_channels(pcm, hw, f.channels) >= 0 &&
         snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) >= 0 && rate == f.rate && dir == 0;
}

class AlsaPin : public QueuedPin {
 public:
  // Takes over the open handle and closes it at the end. block_ is the size of one frame in bytes:
  // 2 channels of 24 bits make 6.
  AlsaPin(snd_pcm_t* pcm, PinInterface kind, const audio::PcmFormat& f)
      : pcm_(pcm), kind_(kind), format_(f), block_(static_cast<uint32_t>(f.channels) * f.container_bits / 8) {}
  ~AlsaPin() override {
    // The worker uses the handle and the members, so it has to be joined before anything is
    // released.
    stop_worker();
    cancel();
    snd_pcm_close(pcm_);
  }

  uint32_t set_state(PinState s) override {
    if (gone_) return kKsDeviceGone;
    if (s == PinState::Run) {
      if (!configured_) return kKsFailed;
      start_worker();
    } else if (s == PinState::Stop || s == PinState::Pause) {
      // The worker is joined before the drop so that it is not writing at that moment. Pause only
      // ends the feeding; what the device already holds is not discarded.
      stop_worker();
      if (s == PinState::Stop && configured_) snd_pcm_drop(pcm_);
    }
    return kKsOk;
  }
  uint32_t allocator_framing(uint32_t&, uint32_t&) override { return kKsNotSupported; }

  uint32_t rt_buffer(uint32_t requested, uint32_t, uint8_t*& data, uint32_t& actual) override {
    if (kind_ != PinInterface::Looped) return kKsNotSupported;
    // Half the buffer becomes one period: 7680 bytes at 4 bytes per frame give 960 frames. The
    // device may round this, so the staging buffer is sized from the granted period and the caller
    // must go by `actual`.
    snd_pcm_uframes_t half = requested / block_ / 2;
    if (!configure(half, 2)) return kKsFailed;
    staging_.assign(static_cast<size_t>(period_) * 2 * block_, 0);
    data = staging_.data();
    actual = static_cast<uint32_t>(staging_.size());
    return kKsOk;
  }
  uint32_t rt_register_notification(AudioEvent* e) override {
    // An empty staging buffer means rt_buffer has not succeeded yet. The event is not owned, and
    // the worker reads the pointer without a lock, so register it before Run.
    if (staging_.empty()) return kKsFailed;
    notify_ = e;
    return kKsOk;
  }
  uint32_t rt_position_register(const std::atomic<uint64_t>*& reg, uint32_t& width) override {
    if (staging_.empty()) return kKsNotSupported;
    // The caller reads the worker's counter directly, so the pointer is good only while the pin
    // lives. The count runs on and does not wrap at the buffer's end.
    reg = &position_;
    width = 64;
    return kKsOk;
  }
  uint32_t rt_packet_count(uint32_t& count) override {
    count = halves_.load();
    return kKsOk;
  }
  uint32_t audio_position(uint64_t& play, uint64_t& write) override {
    play = write = position_.load();
    return kKsOk;
  }

  uint32_t submit(Packet& p) override {
    if (gone_) return kKsDeviceGone;
    if (kind_ != PinInterface::Streaming) return kKsNotSupported;
    // The first packet sets the period: 1920 bytes at 4 bytes per frame ask for 480 frames, and a
    // buffer of four such periods. The queue refers to the packet itself, so it must stay in place
    // until it is completed.
    if (!configured_ && !configure(p.bytes / block_, 4)) return kKsFailed;
    enqueue(p);
    cv_.notify_all();
    return kKsOk;
  }

 private:
  // Commits the hardware parameters: `periods` periods of the given size, the device
  // starting once its buffer is full.
  bool configure(snd_pcm_uframes_t period, unsigned periods) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (period == 0 || !set_format(pcm_, hw, format_, kind_)) return false;
    int dir = 0;
    snd_pcm_uframes_t buffer = period * periods;
    if (snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0 || snd_pcm_hw_params(pcm_, hw) < 0)
      return false;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
    // `buffer` now holds the granted size. A threshold above the real size would never be reached,
    // and the device would not start by itself.
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer);
    if (snd_pcm_sw_params(pcm_, sw) < 0) return false;
    // Recorded only after every step succeeded, so a pin whose first attempt failed still counts
    // as unconfigured.
    period_ = period;
    configured_ = true;
    return true;
  }

  void start_worker() {
    // A second Run changes nothing. A worker that ended by itself stays joinable, so a Stop or
    // Pause is needed before a new one can start.
    if (worker_.joinable()) return;
    set_stop(false);
    worker_ = std::thread([this] { kind_ == PinInterface::Looped ? run_looped() : run_streaming(); });
  }
  void stop_worker() {
    // The flag has to be set before the join, or the worker would not leave its loop. This must
    // not run on the worker, which cannot join itself.
    set_stop(true);
    if (worker_.joinable()) worker_.join();
  }
  bool stopping() {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }

  void device_gone() {
    // Set before the listener is told, so that a call it makes to set_state or submit already gets
    // kKsDeviceGone.
    gone_ = true;
    removal_.tell(RemovalAction::RemoveComplete);
  }

  // Writes frames; false when the device went away or the pin stops. An underrun starts
  // the device again with what follows.
  bool write(const uint8_t* data, snd_pcm_uframes_t frames) {
    while (frames > 0 && !stopping()) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      // Waits for room only while the device runs: before the start nothing drains the buffer, and
      // it must first be filled to reach the threshold. The wait ends after 100 ms at most, so a
      // stop is noticed soon.
      if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < frames && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
        snd_pcm_wait(pcm_, 100);
        continue;
      }
      snd_pcm_sframes_t n = kind_ == PinInterface::Looped ? snd_pcm_mmap_writei(pcm_, data, frames)
                                                          : snd_pcm_writei(pcm_, data, frames);
      if (n == -EAGAIN) continue;
      // After an underrun the same frames are tried again, since neither the pointer nor the count
      // has moved.
      if (n == -EPIPE || avail == -EPIPE) {
        ++xruns_;
        snd_pcm_prepare(pcm_);
        continue;
      }
      if (n < 0) {
        if (gone_error(n)) device_gone();
        return false;
      }
      // A write may take only a part: 300 of 480 frames leave 180 and move the pointer by 1200
      // bytes at 4 bytes per frame.
      frames -= static_cast<snd_pcm_uframes_t>(n);
      data += static_cast<size_t>(n) * block_;
    }
    return frames == 0;
  }

  // The device plays the halves in turn: each is handed over as the device reaches it,
  // and the back end is told to fill the other.
  void run_looped() {
    const size_t half_bytes = static_cast<size_t>(period_) * block_;
    uint32_t half = 0;
    if (!write(staging_.data(), period_)) return;
    position_ = 0;
    halves_ = 1;
    while (!stopping()) {
      half ^= 1;
      if (!write(staging_.data() + half * half_bytes, period_)) return;
      // Counts the halves handed over before this one. With halves of 3840 bytes, the second write
      // sets the position to 3840 and the count to 2, the third to 7680 and 3. The event comes
      // last so that whoever it wakes finds both up to date.
      position_ = static_cast<uint64_t>(halves_.load()) * half_bytes;
      ++halves_;
      if (notify_) notify_->set();
    }
  }

  void run_streaming() {
    for (;;) {
      Packet* p = nullptr;
      {
        std::unique_lock<std::mutex> lk(mu_);
        // The condition also covers packets queued before Run, for which no later signal comes.
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        // The packet stays at the front while it is written, and the lock is released, so that
        // submit and a stop need not wait for the device.
        p = queue_.front();
      }
      const bool ok = write(p->data, p->bytes / block_);
      {
        std::lock_guard<std::mutex> g(mu_);
        if (queue_.empty() || queue_.front() != p) continue;  // cancelled meanwhile
        queue_.pop_front();
      }
      // gone_ separates a lost device from a stop or another write error. After a failure the
      // worker ends and leaves the remaining packets in the queue.
      complete_packet(*p, ok ? kKsOk : gone_ ? kKsDeviceGone : kKsCancelled);
      if (!ok) return;
    }
  }

  snd_pcm_t* pcm_;
  const PinInterface kind_;
  const audio::PcmFormat format_;
  const uint32_t block_;
  bool configured_ = false;
  snd_pcm_uframes_t period_ = 0;
  // The two halves back to back, filled by the caller and copied to the device by the worker.
  std::vector<uint8_t> staging_;
  AudioEvent* notify_ = nullptr;
  std::atomic<uint64_t> position_{0};
  std::atomic<uint32_t> halves_{0};
  std::atomic<uint32_t> xruns_{0};
  std::atomic<bool> gone_{false};
  std::thread worker_;
};

class AlsaFilter : public Filter {
 public:
  explicit AlsaFilter(std::string pcm) : pcm_(std::move(pcm)) {}
  uint32_t pin_count(uint32_t& count) override {
    count = 1;
    return kKsOk;
  }
  uint32_t pin_dataflow(uint32_t pin, Dataflow& out) override {
    if (pin != 0) return kKsNotFound;
    out = Dataflow::In;
    return kKsOk;
  }
  uint32_t pin_communication(uint32_t pin, Communication& out) override {
    if (pin != 0) return kKsNotFound;
    out = Communication::Sink;
    return kKsOk;
  }
  uint32_t pin_category(uint32_t pin, PinCategory& out) override {
    if (pin != 0) return kKsNotFound;
    out = PinCategory::None;
    return kKsOk;
  }
  // One range over the device's hardware parameter space.
  uint32_t pin_data_ranges(uint32_t pin, std::vector<DataRange>& out) override {
    out.clear();
    if (pin != 0) return kKsNotFound;
    return look_at_hardware(pcm_, [&](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
      DataRange r;
      int dir = 0;
      if (snd_pcm_hw_params_get_rate_min(hw, &r.min_rate, &dir) < 0 ||
          snd_pcm_hw_params_get_rate_max(hw, &r.max_rate, &dir) < 0)
        return;
      for (const FormatBits& f : kFormats) {
        // 0 means supported. A device with 16 and 32 bits but not 24 yields the range 16 to 32, so
        // a format inside the range can still be refused by create_pin.
        if (snd_pcm_hw_params_test_format(pcm, hw, f.format) != 0) continue;
        if (r.min_bits == 0) r.min_bits = f.bits;
        r.max_bits = f.bits;
      }
      unsigned channels = 0;
      if (snd_pcm_hw_params_get_channels_max(hw, &channels) >= 0) r.max_channels = channels;
      if (r.min_bits) out.push_back(r);
    });
  }
  uint32_t pin_interfaces(uint32_t pin, std::vector<PinInterface>& out) override {
    out.clear();
    if (pin != 0) return kKsNotFound;
    return look_at_hardware(pcm_, [&](snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
      if (snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) == 0)
        out.push_back(PinInterface::Looped);
      if (snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0)
        out.push_back(PinInterface::Streaming);
    });
  }
  uint32_t node_count(uint32_t& count) override {
    count = 0;
    return kKsOk;
  }
  uint32_t set_node_mute(uint32_t, bool) override { return kKsNotFound; }
  uint32_t create_pin(uint32_t pin, PinInterface kind, const audio::PcmFormat& f, std::unique_ptr<Pin>& out) override {
    if (pin != 0) return kKsFailed;
    snd_pcm_t* pcm = open_pcm(pcm_);
    if (!pcm) return kKsDeviceGone;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Tries the format on a parameter space of its own, so an unsupported one fails here and not
    // at the first data. Nothing is committed yet; configure sets it again together with the
    // sizes.
    if (!set_format(pcm, hw, f, kind)) {
      snd_pcm_close(pcm);
      return kKsFailed;
    }
    out = std::make_unique<AlsaPin>(pcm, kind, f);
    return kKsOk;
  }

 private:
  std::string pcm_;
};

class AlsaFilters : public KsSystem {
 public:
  uint32_t enumerate(std::vector<FilterInterface>& out) override {
    out.clear();
    for (const audio::AlsaDevice& d : audio::alsa_list_devices()) {
      // The device's own name, which its endpoint's name contains.
      std::string card = d.name;
      size_t open = card.rfind(" ("), close = card.rfind(')');
      // For an "hw:" device the last bracketed part is taken: "Front (USB DAC)" has its bracket
      // group at 5 and 14, so 7 characters from index 7 give "USB DAC". Other names stay whole.
      if (d.pcm.rfind("hw:", 0) == 0 && open != std::string::npos && close == card.size() - 1)
        card = card.substr(open + 2, close - open - 2);
      out.push_back({d.pcm, card, card});
    }
    return kKsOk;
  }
  uint32_t open_filter(const std::string& path, std::unique_ptr<Filter>& out) override {
    // The devices are listed afresh, so a path from an earlier enumeration is refused once its
    // device has left the list. The device itself is not opened here.
    for (const audio::AlsaDevice& d : audio::alsa_list_devices()) {
      if (d.pcm == path) {
        out = std::make_unique<AlsaFilter>(path);
        return kKsOk;
      }
    }
    return kKsNotFound;
  }
};

}  // namespace

std::shared_ptr<KsSystem> make_alsa_filters() { return std::make_shared<AlsaFilters>(); }

}  // namespace platform::ks
