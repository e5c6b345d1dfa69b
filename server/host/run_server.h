#pragma once
#include <string>
#include <vector>

#include "server/base/server_config.h"

// The media server's run sequence, shared by the console and the service.

inline constexpr const char* kServerProductLine = "Orvane Lumetra Media Server 0.3.5";
inline constexpr const char* kServerProductBlurb = "serves your music library to network players";
inline constexpr int kWaitPidMs = 15000;
inline constexpr int kServerInternetWaitSeconds = 120;
inline constexpr int kPinnedProcessor = 1;

// Brings every part up in order and waits on the HTTP, event and SSDP threads; 0 when
// all three have ended.
int run_server(ServerConfig cfg);
// Console control events: goodbye on the network, then the process ends at once.
bool server_console_ctrl_handler(int event);
// The lines run_server writes between the banner and the live switches, for a settings
// record and an advertised address (WARN lines start with "WARN ").
std::vector<std::string> server_settings_summary(const ServerConfig& cfg, const std::string& address);
