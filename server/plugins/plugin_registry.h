#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/base/server_config.h"

// Plug-ins: outside programs in folders under Plugins beside the server, each described
// by a plugin.ini. The list is built once at start-up and never changes afterwards; only
// a record's state, port, token and running flag do.
namespace plugins {

struct Plugin {
  std::string id;
  std::string name;
  std::string version;
  std::string button;
  std::string description;
  std::string state;  // under plugin_mutex
  std::string pluginFolder;
  std::string exePath;
  std::string dataFolder;
  int port = 0;        // under plugin_mutex
  std::string token;   // under plugin_mutex
  std::atomic<bool> processRunning{false};
};

struct PluginSummary {
  std::string id, name, version, button, description, state;
};

inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateFailedPrefix = "failed: ";
inline constexpr size_t kMaxIdLength = 40;

// Guards the list and every record's state, port and token; held only for short copies.
std::mutex& plugin_mutex();
// The list itself; read it under plugin_mutex.
std::vector<std::shared_ptr<Plugin>>& plugin_list();

// Lists the Plugins folder beside the program, reads each plugin.ini and starts one
// supervisor per valid plug-in. Once, before the HTTP server starts.
void start_plugins(const ServerConfig& cfg);
// The same for a given Plugins folder and data folder (tests, and start_plugins).
void discover_plugins(const std::string& plugins_folder, const std::string& data_folder,
                      int server_port, bool start_supervisors);
// Reads one plug-in folder; null when it holds no usable plug-in (logged, except for a
// missing plugin.ini).
std::shared_ptr<Plugin> read_plugin_ini(const std::string& plugin_folder, const std::string& data_folder);
std::vector<PluginSummary> plugin_list_snapshot();
void set_plugin_state(Plugin& plugin, const std::string& state);
// The record whose id matches byte for byte, or null.
std::shared_ptr<Plugin> find_plugin(const std::string& id);
// The server's HTTP port, copied at discovery; handed to every plug-in.
int plugin_server_port();

// {"plugins":[...]} for the setup site's plug-in list, every value a JSON string.
std::string plugin_list_json();

// Empties the list (tests only: the running server never removes a plug-in).
void reset_plugin_list_for_tests();

}  // namespace plugins
