#include "server/enrich/enrich_host.h"
#include "server/host/content_directory_hooks.h"
#include "server/host/library_hooks.h"
#include "server/host/run_server.h"
#include "server/host/server_main.h"
#include "server/host/server_updates.h"
#include "server/plugins/plugin_host.h"
#include "server/setup/setup_site.h"
#include "server/setup/untagged_routes.h"

int main(int argc, char** argv) {
  install_library_hooks();
  install_content_directory_hooks();
  server_start_hooks().update_module_start = server_update_module_start;
  plugins::install_plugin_host();
  install_server_setup_site();
  install_untagged_routes();
  enrich::install_enrichment();
  return server_main(argc, argv);
}
