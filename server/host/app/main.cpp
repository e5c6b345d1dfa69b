#include "server/host/server_main.h"
#include "server/library/server_hooks.h"

int main(int argc, char** argv) {
  library::install_library_hooks();
  return server_main(argc, argv);
}
