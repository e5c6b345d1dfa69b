#include "renderer/audio/output/hotplug_watch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_endpoints/audio_event.h"
#include "renderer/audio/output/output_format.h"
#include "renderer/audio/output/render_cycle.h"
#include "renderer/base/buffer_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"

namespace {

struct HotplugState {
  int registration = 0;
  std::unique_ptr<platform::AudioEvent> notify;  // auto-reset
  std::unique_ptr<platform::AudioEvent> stop;    // manual-reset
  std::unique_ptr<platform::AudioEvent> done;
  std::thread thread;
  std::string device_text;
  int log_level = 0;
};
HotplugState g_hp;
std::atomic<unsigned> g_hp_looks{0};
std::mutex g_hp_mu;  // guards the notify event against the notification thread

// `present`: whether the device was there when the watch began, taken before the thread
// starts so that a change right after the start is judged against the state before it.
void request_reopen(bool present) {
  platform::audio::AudioSystem& sys = platform::audio::audio_system();
  for (;;) {
    int woke = platform::AudioEvent::wait_any({g_hp.stop.get(), g_hp.notify.get()}, -1);
    if (woke != 1) break;
    // A DAC registers several interfaces at once; look once the burst is over.
    while (g_hp.notify->wait(out_scaled_ms(kHotplugQuietMs))) {
    }
    if (g_hp.stop->is_set()) break;
    bool now = endpoint_present(sys);
    // Said so that the log shows the watch has seen the DAC go and waits for its return.
    if (!now && present)
      BUF_LOG_INFO("audio endpoint change (%s) - reopening when it returns", "DAC disconnected");
    if (now && !present) {
      const bool ks = active_output_backend() == OutputBackend::KernelStreaming;
      BUF_LOG_INFO("audio endpoint change (%s) - scheduling %s reopen", "DAC connected",
                  ks ? "WDM-KS" : "WASAPI");
      {
        std::lock_guard<std::mutex> g(g_buffer2.lock);
        g_sink.reopen_flags[ks ? 1 : 0] = true;
      }
      out_engine_wake();
    }
    present = now;
    g_hp_looks.fetch_add(1);
  }
  g_hp.done->set();
}

}  // namespace

bool endpoint_present(platform::audio::AudioSystem& sys) {
  if (g_hp.device_text.empty() || g_hp.device_text == kDefaultDevice) return false;
  std::vector<platform::audio::EndpointPtr> list;
  if (sys.enumerate_active(list) != platform::audio::kAudioOk) return false;
  for (auto& ep : list) {
    std::string name;
    if (!ep->friendly_name(name)) continue;
    if (name.size() > 512) name.resize(512);
    if (name.compare(0, g_hp.device_text.size(), g_hp.device_text) == 0) return true;
  }
  return false;
}

unsigned hotplug_looks() { return g_hp_looks.load(); }

void wasapi_notify_cb(platform::audio::EndpointChange) {
  std::lock_guard<std::mutex> g(g_hp_mu);
  if (g_hp.notify) g_hp.notify->set();
}

bool wasapi_notify_init(const std::string& device_name, int log_level) {
  hotplug_stop();
  g_hp.log_level = log_level;
  g_hp.device_text = device_name.substr(0, kHotplugNameMax);
  {
    std::lock_guard<std::mutex> g(g_hp_mu);
    g_hp.notify = std::make_unique<platform::AudioEvent>(false);
  }
  g_hp.stop = std::make_unique<platform::AudioEvent>(true);
  g_hp.done = std::make_unique<platform::AudioEvent>(true);
  if (!g_hp.notify->valid() || !g_hp.stop->valid() || !g_hp.done->valid()) return false;
  const bool present = endpoint_present(platform::audio::audio_system());
  g_hp_looks.store(0);
  g_hp.registration = platform::audio::audio_system().register_notify(wasapi_notify_cb);
  if (g_hp.registration == 0) {
    BUF_LOG_WARN("unable to register for DAC hot-plug notifications");
    return false;
  }
  try {
    g_hp.thread = std::thread(request_reopen, present);
  } catch (...) {
    return false;
  }
  BUF_LOG_INFO("hot-plug monitoring active (tracking configured device)");
  return true;
}

void hotplug_stop() {
  if (g_hp.registration) platform::audio::audio_system().unregister_notify(g_hp.registration);
  g_hp.registration = 0;
  if (g_hp.stop) g_hp.stop->set();
  if (g_hp.thread.joinable()) {
    if (g_hp.done->wait(out_scaled_ms(kHotplugStopMs))) {
      g_hp.thread.join();
    } else {
      // Left behind with its events, which must then outlive it.
      g_hp.thread.detach();
      std::lock_guard<std::mutex> g(g_hp_mu);
      (void)g_hp.notify.release();
      (void)g_hp.stop.release();
      (void)g_hp.done.release();
      return;
    }
  }
  std::lock_guard<std::mutex> g(g_hp_mu);
  g_hp.notify.reset();
  g_hp.stop.reset();
  g_hp.done.reset();
}
