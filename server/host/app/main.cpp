/*
 * Connects the modules through bind_upward_calls, then runs the server.
 */
#include "server/host/server_main.h"
#include "server/host/upward_calls.h"

int main(int argc, char** argv) {
  bind_upward_calls();
  return server_main(argc, argv);
}
