#include "server/host/content_directory_hooks.h"
#include "server/host/enrich_hooks.h"
#include "server/host/library_hooks.h"
#include "server/host/plugin_hooks.h"
#include "server/host/run_server.h"
#include "server/host/server_main.h"
#include "server/host/server_service.h"
#include "server/setup/server_updates.h"
#include "server/setup/setup_site.h"
#include "server/setup/untagged_routes.h"

int main(int argc, char** argv) {
  install_library_hooks();
  install_content_directory_hooks();
  server_start_hooks().update_module_start = server_update_module_start;
  install_plugin_hooks();
  install_server_setup_site();
  install_untagged_routes();
  setup_site_links().restart_service = [] { servicehost::restart_service(server_service()); };
  install_enrich_hooks();
  return server_main(argc, argv);
}
