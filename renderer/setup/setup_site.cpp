#include "renderer/setup/setup_site.h"

#include <condition_variable>
#include <mutex>

// The setup site and the update client come later. Until then: no routes, no update
// check, an empty device scan, and the event counter that wakes open event streams.
namespace {
std::mutex g_ini_mutex;
std::string g_ini_path;
std::mutex g_event_mutex;
std::condition_variable g_event_cv;
uint64_t g_event_counter = 0;
}  // namespace

void register_setup_routes(httplib::Server&, const Config&, const std::string&) {}

std::string setup_page_url(const Config& cfg, const std::string& advertised_ip) {
  return "http://" + advertised_ip + ":" + std::to_string(cfg.httpPort) + "/renderer/setup";
}

void update_module_start(const std::string& ini_path) {
  std::lock_guard<std::mutex> lock(g_ini_mutex);
  g_ini_path = ini_path;
}

void update_on_play_state(int32_t) {}

void notify_setup_events() {
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    ++g_event_counter;
  }
  g_event_cv.notify_all();
}

std::vector<std::string> scanned_device_names() { return {}; }
void rescan_devices() {}
