#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/host/config.h"
#include "renderer/setup/update_control.h"  // update_module_start, update_on_play_state

namespace httplib {
class Server;
}

// What the rest of the renderer calls of the setup site.
void register_setup_routes(httplib::Server& server, const Config& cfg, const std::string& advertised_ip);
std::string setup_page_url(const Config& cfg, const std::string& advertised_ip);
void notify_setup_events();
std::vector<std::string> scanned_device_names();
void rescan_devices();
