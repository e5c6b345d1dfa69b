/*
 * Fills in function pointers that other modules call through, so that they need not include the
 * ContentDirectory code. It has to run before the server starts answering requests or applying its
 * settings.
 */
#include "server/host/content_directory_hooks.h"

#include "server/host/run_server.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/server_http.h"

void install_content_directory_hooks() {
  server_route_links().content_directory = content_directory_dispatch;
  set_cds_byte_counter([](const std::string& client, size_t bytes) { count_cds_bytes(client, bytes); });
  ServerStartHooks& hooks = server_start_hooks();
  hooks.set_local_files = set_local_files;
  hooks.set_tag_views = set_tag_views;
  hooks.set_optional_tags = set_optional_tags;
}
