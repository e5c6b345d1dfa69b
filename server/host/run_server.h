#pragma once
#include <functional>
#include <string>
#include <vector>

#include "server/base/server_config.h"

// The media server's run sequence, shared by the console and the service.

// Steps of the sequence that other parts of the program provide. Each starts unset and
// is skipped while it is; the program's entry fills in those that exist.
struct ServerStartHooks {
  std::function<void(bool on)> set_local_files;
  std::function<void(bool on)> set_tag_views;
  std::function<void(const std::vector<std::string>& tags)> set_optional_tags;
  std::function<void(bool on)> set_tags_from_names;
  std::function<void(const std::string& data_dir)> load_enrich_file;
  std::function<void(const ServerConfig& cfg)> enrich_settings;
  std::function<void(const std::string& ini_path)> update_module_start;
  std::function<void(const std::vector<std::string>& folders, const std::string& cache_path,
                     std::function<void()> on_change, std::function<void()> on_cache_loaded)>
      library_start;
  std::function<void(const ServerConfig& cfg)> start_plugins;
};
ServerStartHooks& server_start_hooks();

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
// The lines run_server writes between the banner and the first hook, for a settings
// record and an advertised address (WARN lines start with "WARN ").
std::vector<std::string> server_settings_summary(const ServerConfig& cfg, const std::string& address);
