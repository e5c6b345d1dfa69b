/*
 * Connects plug-ins to the run sequence, the HTTP routes and the library by storing callbacks,
 * some of which share a guarded folder list.
 */
#include "server/host/plugin_hooks.h"

#include <memory>
#include <mutex>

#include "server/host/run_server.h"
#include "server/library/library_scanner.h"
#include "server/plugins/plugin_proxy.h"
#include "server/plugins/plugin_registry.h"
#include "server/upnp/server_http.h"

void install_plugin_hooks() {
  // The folders the server started with, until the setup site hands over its live list.
  auto started_folders = std::make_shared<std::vector<std::string>>();
  // The callbacks outlive this function, so they own the list and its mutex together through
  // shared pointers.
  auto folders_mutex = std::make_shared<std::mutex>();
  server_start_hooks().start_plugins = [started_folders, folders_mutex](const ServerConfig& cfg) {
    {
      // The folders are stored before start_plugins, so a plug-in asking during its start already
      // sees them; the lock is released first.
      std::lock_guard<std::mutex> lk(*folders_mutex);
      *started_folders = cfg.folders;
    }
    plugins::start_plugins(cfg);
  };
  plugins::PluginApiLinks& links = plugins::plugin_api_links();
  // A provider that is already set is kept.
  if (!links.music_folders) {
    links.music_folders = [started_folders, folders_mutex] {
      std::lock_guard<std::mutex> lk(*folders_mutex);
      return *started_folders;
    };
  }
  links.request_rescan = [](const std::vector<std::string>& folders) { library::request_library_rescan(folders, false); };
  server_route_links().plugin_routes = plugins::register_plugin_routes;
}
