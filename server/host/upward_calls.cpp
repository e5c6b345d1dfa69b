/*
 * Fills the callback records of the lower floors with the real functions, so that those floors
 * need not include the code they call. It only stores callables, apart from the two install calls,
 * which do their own binding. The setup site is installed before its restart callback is set.
 */
#include "server/host/upward_calls.h"

#include "server/enrich/filled_tags.h"
#include "server/host/server_service.h"
#include "server/library/filled_tag_links.h"
#include "server/library/library_scanner.h"
#include "server/plugins/plugin_proxy.h"
#include "server/setup/setup_site.h"
#include "server/setup/untagged_routes.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/server_http.h"

void bind_upward_calls() {
  // Held by reference: with a copy, the assignments below would not reach the library's own
  // record.
  library::FilledTagLinks& filled = library::filled_tag_links();
  filled.apply = apply_filled_tags;
  filled.generation = enrich_generation;

  ServerRouteLinks& routes = server_route_links();
  routes.content_directory = content_directory_dispatch;
  routes.plugin_routes = plugins::register_plugin_routes;
  set_cds_byte_counter([](const std::string& client, size_t bytes) { count_cds_bytes(client, bytes); });

  plugins::plugin_api_links().request_rescan = [](const std::vector<std::string>& folders) {
    library::request_library_rescan(folders, false);
  };

  // The site binds its own routes and the folder list the plug-in API reads.
  install_server_setup_site();
  install_untagged_routes();
  // server_service() is called when a restart is asked for, not during this binding.
  setup_site_links().restart_service = [] { servicehost::restart_service(server_service()); };
}
