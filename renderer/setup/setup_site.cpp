#include "renderer/setup/setup_site.h"

#include <condition_variable>
#include <mutex>

// The setup site comes later. Until then: no routes, an empty device scan, and the event
// counter that wakes open event streams.
namespace {
std::mutex g_event_mutex;
std::condition_variable g_event_cv;
uint64_t g_event_counter = 0;
}  // namespace

void register_setup_routes(httplib::Server&, const Config&, const std::string&) {}

std::string setup_page_url(const Config& cfg, const std::string& advertised_ip) {
  return "http://" + advertised_ip + ":" + std::to_string(cfg.httpPort) + "/renderer/setup";
}

void notify_setup_events() {
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    ++g_event_counter;
  }
  g_event_cv.notify_all();
}

std::vector<std::string> scanned_device_names() { return {}; }
void rescan_devices() {}
