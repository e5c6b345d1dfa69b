#include "platform/console/console_control.h"
#include "renderer/host/app/renderer_main.h"

int main(int argc, char** argv) {
  // A peer that went away must show up as a failed write, not end the process.
  platform::ignore_peer_gone_signal();
  return renderer_main(argc, argv);
}
