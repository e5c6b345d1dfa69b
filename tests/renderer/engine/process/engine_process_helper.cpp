// A stand-in for the renderer process in tests that kill it: it starts a child and
// prints the child's process id, then waits to be killed.
//   engine_process_helper client <engine program>   the engine client with its engine
//   engine_process_helper sleeper                   a child that never reads its input
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/process/spawn.h"
#include "renderer/engine/engine_client.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int pid = -1;
  if (argc >= 3 && std::strcmp(argv[1], "client") == 0) {
    engine_client_set_program(argv[2]);
    Config cfg;
    if (start_engine(cfg, nullptr, nullptr)) pid = engine_process_id();
  } else if (argc >= 2 && std::strcmp(argv[1], "sleeper") == 0) {
    platform::PipedChild child;
    if (platform::spawn_piped("/bin/sleep", {"/bin/sleep", "60"}, child) == 0) pid = child.pid;
  }
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) pause();
}
