#include "server/host/server_main.h"
#include "server/library/server_hooks.h"
#include "server/upnp/content_directory.h"

int main(int argc, char** argv) {
  library::install_library_hooks();
  install_content_directory();
  return server_main(argc, argv);
}
