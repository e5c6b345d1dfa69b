/*
 * Lists the playback PCMs that ALSA offers and drives one of them as an exclusive render client.
 * AlsaSystem builds AlsaEndpoint objects from a fresh device list, an endpoint's activate opens
 * the PCM, and the resulting AlsaClient goes through initialize, set_event and start. From then on
 * a watcher thread sets the event when a period fits, and the caller answers with get_buffer and
 * release_buffer, which writes to the PCM. A separate udev thread reports sound devices that come
 * and go.
 */
#include "platform/audio_endpoints/alsa_devices.h"

#include <alsa/asoundlib.h>
#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel_streaming/alsa_ks.h"

namespace platform::audio {
namespace {

static_assert(kAlsaOpenFlags == (SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT |
                                 SND_PCM_NO_SOFTVOL));

// The configuration's own plugins that mix, convert or route; they are never a DAC.
const char* const kNotDevices[] = {"default", "null",    "pulse",  "pipewire", "jack",     "dmix",
                                   "dsnoop",  "sysdefault", "oss",  "upmix",    "vdownmix", "speex",
                                   "lavrate", "samplerate", "speexrate", "usbstream", "plug"};

bool contains_nocase(const std::string& text, const char* word) {
  std::string a = text, b = word;
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

// Gives an empty string when usbid cannot be read or is not nine characters with a colon in the
// fifth place; the caller then falls back to the PCI form. As an example, "12ab:34cd" on a card
// with id DAC gives USB\VID_12AB&PID_34CD\DAC. The device number is not part of it, so PCMs of one
// USB card share an id.
std::string usb_instance_id(int card, const std::string& card_id) {
  std::ifstream in("/proc/asound/card" + std::to_string(card) + "/usbid");
  std::string id;
  if (!(in >> id) || id.size() != 9 || id[4] != ':') return {};
  std::string vid = id.substr(0, 4), pid = id.substr(5, 4);
  for (char& c : vid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "USB\\VID_" + vid + "&PID_" + pid + "\\" + card_id;
}

}  // namespace

std::vector<AlsaDevice> alsa_list_devices() {
  std::vector<AlsaDevice> out;
  int card = -1;
  // snd_card_next moves card on before the body runs, so the continue after a failed open goes to
  // the next card.
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    std::string card_name, card_id;
    if (snd_ctl_card_info(ctl, info) == 0) {
      card_name = snd_ctl_card_info_get_name(info);
      card_id = snd_ctl_card_info_get_id(info);
    }
    for (int dev = -1; snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0;) {
      snd_pcm_info_t* pi;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;
      AlsaDevice d;
      d.pcm = "hw:" + std::to_string(card) + "," + std::to_string(dev);
      std::string pcm_name = snd_pcm_info_get_name(pi);
      d.name = pcm_name + " (" + card_name + ")";
      d.instance_id = usb_instance_id(card, card_id);
      if (d.instance_id.empty()) d.instance_id = "PCI\\CARD_" + card_id + "\\" + std::to_string(dev);
      d.has_instance_id = true;
      d.spdif = contains_nocase(pcm_name, "iec958") || contains_nocase(pcm_name, "spdif") ||
                contains_nocase(pcm_name, "s/pdif");
      out.push_back(d);
    }
    snd_ctl_close(ctl);
  }
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) == 0 && hints) {
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      std::string n = name ? name : "";
      // ALSA gives no IOID for a PCM that works in both directions, so a null counts as an output.
      const bool output = !ioid || std::strcmp(ioid, "Output") == 0;
      // Card-bound variants (hw:, plughw:, front:...) and the mixing plugins are left out.
      const bool device = !n.empty() && n.find(':') == std::string::npos &&
                          std::none_of(std::begin(kNotDevices), std::end(kNotDevices),
                                       [&](const char* x) { return n == x; });
      if (output && device) {
        AlsaDevice d;
        d.pcm = n;
        std::string text = desc ? desc : n;
        // A hint's description may run over several lines; only the first becomes the name.
        // Without a line break find gives npos and substr keeps the whole text.
        d.name = text.substr(0, text.find('\n'));
        d.spdif = contains_nocase(n, "iec958") || contains_nocase(n, "spdif");
        out.push_back(d);
      }
      free(name);
      free(desc);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
  }
  return out;
}

namespace {

// Containers narrower than 32 bits have to be filled completely: 24/24 is the packed three-byte
// format, while 16 valid bits in 24 give UNKNOWN, which set_format refuses. At 32 bits valid_bits
// is not looked at.
snd_pcm_format_t pcm_format(const PcmFormat& f) {
  if (f.container_bits == 16 && f.valid_bits == 16) return SND_PCM_FORMAT_S16_LE;
  if (f.container_bits == 24 && f.valid_bits == 24) return SND_PCM_FORMAT_S24_3LE;
  // Valid bits at the top of a 32-bit container: what S32_LE carries.
  if (f.container_bits == 32) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

// Separates a device that is gone, suspended or in a bad state, which ends a client for good, from
// other failures. An open refused with -EBUSY, for example, gives kAudioFailed.
uint32_t status_of(int err) {
  return err == -ENODEV || err == -ENOENT || err == -EBADFD || err == -ESTRPIPE ? kAudioDeviceInvalidated
                                                                                  : kAudioFailed;
}

// Sets the exact format on a fresh parameter space; false when the device cannot take it.
bool set_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const PcmFormat& f, snd_pcm_access_t access) {
  const snd_pcm_format_t fmt = pcm_format(f);
  unsigned rate = f.rate;
  int dir = 0;
  // The first call opens hw to all the PCM can do and each later one narrows it. The rate call
  // settles for the nearest rate and writes it back; the comparison with f.rate and dir then
  // refuses a near miss, such as 48000 for a wanted 44100. Nothing is installed on the device
  // until initialize calls snd_pcm_hw_params.
  return fmt != SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_any(pcm, hw) >= 0 &&
         snd_pcm_hw_params_set_rate_resample(pcm, hw, 0) >= 0 &&
         snd_pcm_hw_params_set_access(pcm, hw, access) >= 0 && snd_pcm_hw_params_set_format(pcm, hw, fmt) >= 0 &&
         snd_pcm_hw_params_set_channels(pcm, hw, f.channels) >= 0 &&
         snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) >= 0 && rate == f.rate && dir == 0;
}

class AlsaClient : public ExclusiveClient {
 public:
  explicit AlsaClient(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaClient() override {
    stop();
    snd_pcm_close(pcm_);
  }

  bool format_supported(const PcmFormat& f) override {
    if (initialized_) return false;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    return set_format(pcm_, hw, f, SND_PCM_ACCESS_RW_INTERLEAVED);
  }
  // ALSA counts in microseconds and Hns in 100 ns, hence the factor 10. The default is 10 ms
  // (100000) unless the device's minimum is longer: a minimum of 1000 us gives min 10000 and def
  // 100000.
  uint32_t device_period(Hns& def, Hns& min) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned us = 0;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm_, hw) < 0 || snd_pcm_hw_params_get_period_time_min(hw, &us, &dir) < 0)
      return kAudioFailed;
    min = static_cast<Hns>(us) * 10;
    def = std::max<Hns>(min, 100000);
    return kAudioOk;
  }
  // Turns the period into frames with rounding: 30000 (3 ms) at 44100 Hz is 132.3, so 132 are
  // asked for, with a buffer of 264. If the device settles on another period size, the client
  // stays uninitialized, so the caller can read that size through buffer_size and call again with
  // a matching period.
  uint32_t initialize(Hns period, const PcmFormat& f) override {
    if (initialized_) return kAudioWrongState;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (!set_format(pcm_, hw, f, SND_PCM_ACCESS_RW_INTERLEAVED)) return kAudioUnsupportedFormat;
    const snd_pcm_uframes_t wanted = static_cast<snd_pcm_uframes_t>(static_cast<double>(period) * f.rate / 1e7 + 0.5);
    snd_pcm_uframes_t frames = wanted, buffer = 2 * wanted;
    int dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(pcm_, hw, &frames, &dir) < 0) return kAudioFailed;
    if (frames != wanted) {
      // The device tells the size it takes; the caller asks again with it.
      aligned_ = static_cast<uint32_t>(frames);
      return kAudioBufferSizeNotAligned;
    }
    if (snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0) return kAudioFailed;
    int err = snd_pcm_hw_params(pcm_, hw);
    if (err < 0) return status_of(err);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    // Lets snd_pcm_wait report room only once a whole period is free, and holds back ALSA's
    // automatic start until the buffer is full; start and release_buffer start the PCM themselves
    // before that.
    snd_pcm_sw_params_set_avail_min(pcm_, sw, frames);
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer);
    snd_pcm_sw_params(pcm_, sw);
    frames_ = static_cast<uint32_t>(frames);
    bytes_per_frame_ = f.channels * f.container_bits / 8;
    staging_.assign(static_cast<size_t>(frames_) * bytes_per_frame_, 0);
    rate_ = f.rate;
    initialized_ = true;
    return kAudioOk;
  }
  uint32_t buffer_size(uint32_t& frames) override {
    if (!initialized_) {
      if (!aligned_) return kAudioNotInitialized;
      frames = aligned_;
      return kAudioOk;
    }
    frames = frames_;
    return kAudioOk;
  }
  uint32_t set_event(AudioEvent* e) override {
    if (!initialized_) return kAudioNotInitialized;
    event_ = e;
    return kAudioOk;
  }
  uint32_t render_service() override { return initialized_ ? kAudioOk : kAudioNotInitialized; }
  uint32_t start() override {
    if (!initialized_ || running_) return kAudioWrongState;
    if (invalid_) return kAudioDeviceInvalidated;
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    running_ = true;
    stop_ = false;
    watcher_ = std::thread([this] { watch(); });
    return kAudioOk;
  }
  uint32_t stop() override {
    {
      // stop_ changes under mu_ so that the watcher cannot miss it between testing its condition
      // and going to sleep. The join comes before the drop, as the watcher still calls into pcm_
      // until then.
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (running_) {
      // Dropped what was queued; ready to be filled and started again.
      snd_pcm_drop(pcm_);
      snd_pcm_prepare(pcm_);
    }
    running_ = false;
    return invalid_ ? kAudioDeviceInvalidated : kAudioOk;
  }
  uint32_t get_buffer(uint32_t frames, uint8_t*& data) override {
    if (invalid_) return kAudioDeviceInvalidated;
    if (!initialized_ || frames > frames_ || held_) return kAudioWrongState;
    held_ = true;
    data = staging_.data();
    return kAudioOk;
  }
  uint32_t release_buffer(uint32_t frames, bool silent) override {
    if (invalid_) return kAudioDeviceInvalidated;
    if (!held_ || frames > frames_) return kAudioWrongState;
    held_ = false;
    if (silent) std::memset(staging_.data(), 0, static_cast<size_t>(frames) * bytes_per_frame_);
    const uint8_t* p = staging_.data();
    snd_pcm_uframes_t left = frames;
    // Writes until all frames are taken. A short write moves p on by the frames accepted, and
    // after an underrun the same p and left are tried again, so no audio is skipped.
    while (left > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      if (n == -EAGAIN) continue;
      if (n == -EPIPE) {
        // An underrun: the device starts again with what follows.
        if (snd_pcm_prepare(pcm_) < 0) return fail(-EPIPE);
        continue;
      }
      if (n < 0) return fail(static_cast<int>(n));
      left -= static_cast<snd_pcm_uframes_t>(n);
      p += static_cast<size_t>(n) * bytes_per_frame_;
    }
    // Preparing after an underrun leaves the PCM stopped. One period normally stays below the
    // start threshold of the whole buffer, so it is started here.
    if (running_ && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
    return kAudioOk;
  }

 private:
  // Marks the client invalid for good when the device is lost: nothing clears invalid_, so later
  // buffer calls and starts are refused and a new client has to be activated.
  uint32_t fail(int err) {
    uint32_t st = status_of(err);
    if (st == kAudioDeviceInvalidated) invalid_ = true;
    return st;
  }

  // Sets the event each time the device has room for a period, once per release.
  void watch() {
    // Two periods in milliseconds plus 20: 441 frames at 44100 Hz give 40 ms. The limit brings the
    // loop back to test stop_ even when the device frees no room.
    const int wait_ms = static_cast<int>(2000.0 * frames_ / rate_) + 20;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_) return;
      }
      int r = snd_pcm_wait(pcm_, wait_ms);
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (r < 0 || avail < 0) {
        int err = r < 0 ? r : static_cast<int>(avail);
        if (err == -EPIPE) {
          // After an underrun the PCM is prepared again and a full period is taken as free, so the
          // event below asks for audio and release_buffer can start playing again.
          snd_pcm_prepare(pcm_);
          avail = frames_;
        } else if (status_of(err) == kAudioDeviceInvalidated) {
          invalid_ = true;
          if (event_) event_->set();
          return;
        } else {
          continue;
        }
      }
      if (static_cast<snd_pcm_uframes_t>(avail) < frames_) continue;
      std::unique_lock<std::mutex> lk(mu_);
      // mu_ stays held from clearing released_ until the wait, so a release made in answer to the
      // event cannot set the flag before it is cleared and be lost.
      released_ = false;
      if (event_) event_->set();
      cv_.wait(lk, [&] { return released_ || stop_; });
    }
  }

  snd_pcm_t* pcm_;
  bool initialized_ = false, held_ = false;
  std::atomic<bool> running_{false}, invalid_{false};
  uint32_t frames_ = 0, aligned_ = 0, bytes_per_frame_ = 0, rate_ = 0;
  std::vector<uint8_t> staging_;
  // Borrowed from the caller: it has to outlive the watcher, which reads it without a lock, so it
  // is to be set before start.
  AudioEvent* event_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, released_ = false;
  std::thread watcher_;
};

class AlsaEndpoint : public Endpoint {
 public:
  AlsaEndpoint(AlsaDevice d, class AlsaSystem* sys) : d_(std::move(d)), sys_(sys) {}
  bool friendly_name(std::string& out) override {
    out = d_.name;
    return true;
  }
  bool instance_id(std::string& out) override {
    out = d_.instance_id;
    return d_.has_instance_id;
  }
  bool form_factor(uint32_t& out) override {
    if (!d_.spdif) return false;
    out = kFormFactorSpdif;
    return true;
  }
  EndpointState state() override;
  uint32_t activate(std::unique_ptr<ExclusiveClient>& out) override {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, d_.pcm.c_str(), SND_PCM_STREAM_PLAYBACK, kAlsaOpenFlags);
    if (err < 0) return status_of(err);
    out = std::make_unique<AlsaClient>(pcm);
    return kAudioOk;
  }
  uint32_t active_sessions(int& count) override {
    // An exclusive hw open fails while another program holds the device; nothing to wait for here.
    count = 0;
    return kAudioOk;
  }
  const AlsaDevice& device() const { return d_; }

 private:
  AlsaDevice d_;
  // Not owned: an endpoint must not outlive the system that listed it, because state calls into
  // it.
  class AlsaSystem* sys_;
};

class AlsaSystem : public AudioSystem {
 public:
  AlsaSystem() : filters_(ks::make_alsa_filters()) {}
  ~AlsaSystem() override {
    stop_monitor();
  }
  uint32_t enumerate_active(std::vector<EndpointPtr>& out) override {
    out.clear();
    for (AlsaDevice& d : alsa_list_devices()) out.push_back(std::make_shared<AlsaEndpoint>(d, this));
    return kAudioOk;
  }
  uint32_t default_endpoint(EndpointPtr& out) override {
    std::vector<EndpointPtr> list;
    enumerate_active(list);
    if (list.empty()) return kAudioFailed;
    out = list.front();
    return kAudioOk;
  }
  int register_notify(EndpointNotify cb) override {
    std::lock_guard<std::mutex> g(mu_);
    // The monitor starts with the first registration, under mu_ so that two callers cannot start
    // it twice. Ids count from 1, which leaves 0 to mean failure.
    if (!start_monitor()) return 0;
    int id = next_id_++;
    notify_[id] = std::move(cb);
    return id;
  }
  void unregister_notify(int id) override {
    std::lock_guard<std::mutex> g(mu_);
    notify_.erase(id);
  }
  ks::KsSystem* kernel_streaming() override { return filters_.get(); }
  bool present(const std::string& pcm) {
    for (const AlsaDevice& d : alsa_list_devices())
      if (d.pcm == pcm) return true;
    return false;
  }

 private:
  // Sound devices coming and going, from udev's monitor.
  bool start_monitor() {
    if (monitor_) return true;
    udev_ = udev_new();
    if (!udev_) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "sound", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      if (monitor_) udev_monitor_unref(monitor_);
      monitor_ = nullptr;
      udev_unref(udev_);
      udev_ = nullptr;
      return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run_monitor(); });
    return true;
  }
  void stop_monitor() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    monitor_ = nullptr;
    udev_ = nullptr;
  }
  void run_monitor() {
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    while (!stopping_) {
      // The 200 ms limit bounds how long stop_monitor waits for the thread to see stopping_.
      if (poll(&p, 1, 200) <= 0) continue;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (!dev) continue;
      // action points into dev, so it has to be evaluated before the unref.
      const char* action = udev_device_get_action(dev);
      EndpointChange change = action && std::strcmp(action, "remove") == 0 ? EndpointChange::Removal
                                                                             : EndpointChange::Arrival;
      const bool relevant = action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
      udev_device_unref(dev);
      if (!relevant) continue;
      // Callbacks are copied and run without mu_, so that one may register or unregister from
      // inside its call.
      std::vector<EndpointNotify> cbs;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [id, cb] : notify_) cbs.push_back(cb);
      }
      for (auto& cb : cbs) cb(change);
    }
  }

  std::shared_ptr<ks::KsSystem> filters_;
  std::mutex mu_;
  std::map<int, EndpointNotify> notify_;
  int next_id_ = 1;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Lists all devices anew on each call, so the answer is current but costs opening every card's
// control.
EndpointState AlsaEndpoint::state() {
  return sys_->present(d_.pcm) ? EndpointState::Active : EndpointState::NotPresent;
}

}  // namespace

std::shared_ptr<AudioSystem> make_alsa_system() { return std::make_shared<AlsaSystem>(); }

}  // namespace platform::audio
