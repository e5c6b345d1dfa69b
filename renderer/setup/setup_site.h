#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/base/config.h"
#include "renderer/setup/update_control.h"  // update_module_start, update_on_play_state

namespace httplib {
class Server;
}

// What the rest of the renderer calls of the setup site.

// The setup page and its JSON API on the renderer's own HTTP server. `cfg` is the HTTP
// thread's copy and must outlive the server.
void register_setup_routes(httplib::Server& server, const Config& cfg, const std::string& advertised_ip);
std::string setup_page_url(const Config& cfg, const std::string& advertised_ip);
// Wakes the open event streams (the engine-events thread, after every wake-up).
void notify_setup_events();
// The DAC watch's calls: the last device scan's names, and a full scan now (it returns
// when the scan has finished, after at most the listing's time limit).
std::vector<std::string> scanned_device_names();
void rescan_devices();
