// A stand-in for the renderer process in tests that kill it: it starts a child and
// prints the child's process id, then waits to be killed.
//   engine_process_helper client <engine program>   the engine client with its engine
//   engine_process_helper sleeper                   a child that never reads its input
//   engine_process_helper listing                   a command run as the device listing is
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/process/spawn.h"
#include "platform/services/command.h"
#include "renderer/engine/engine_client.h"
#include "tests/support/child_processes.h"
#include "tests/support/eventually.h"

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
  } else if (argc >= 2 && std::strcmp(argv[1], "listing") == 0) {
    // Its answer is waited for on a thread of its own, as the setup site's request waits.
    std::thread([] { platform::run_captured({"/bin/sleep", "60"}, 120000, true); }).detach();
    testsupport::eventually([&] {
      const std::vector<pid_t> children = testsupport::child_processes();
      if (!children.empty()) pid = children.front();
      return pid > 0;
    });
  }
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) pause();
}
