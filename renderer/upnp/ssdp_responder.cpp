#include "renderer/upnp/ssdp_responder.h"

#include <condition_variable>
#include <mutex>

// Discovery comes with the UPnP device. Until then the thread only lives, as the real
// responder does, until byebye clears its running flag.
namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_running = true;
}  // namespace

void renderer_ssdp_thread(std::vector<AdvertisedDevice>, Config) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait(lock, [] { return !g_running; });
}

void renderer_ssdp_byebye() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running = false;
  }
  g_cv.notify_all();
}

void renderer_ssdp_reannounce(bool) {}
void renderer_ssdp_set_playing(bool) {}
