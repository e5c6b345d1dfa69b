#include <csignal>

#include "renderer/host/app/renderer_main.h"

int main(int argc, char** argv) {
  // A peer that went away must show up as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return renderer_main(argc, argv);
}
