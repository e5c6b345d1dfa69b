#pragma once
#include <string>
#include <vector>

namespace platform {

// A child started with its three standard handles on pipes.
struct PipedChild {
  int pid = -1;
  int stdin_write = -1;   // our end of its standard input
  int stdout_read = -1;   // our end of its standard output
  int stderr_read = -1;   // our end of its standard error
};

// Starts `program` with `args` (argv[0] is the program path). The child inherits exactly
// three descriptors (its standard input, output and error, each a new pipe; output and
// error get 65536-byte buffers), starts with an empty signal mask and default signal
// actions, and is ended with SIGKILL when this process ends. Returns 0, or the error
// number; failed_step then says whether the pipes or the process could not be made.
enum class SpawnStep { kPipes, kProcess };
int spawn_piped(const std::string& program, const std::vector<std::string>& args, PipedChild& out,
                SpawnStep* failed_step = nullptr);

enum class ChildWait { kExited, kTimedOut, kNotFound };
// Waits at most timeout_ms for our child to end, and collects it when it has; exit_code
// is its exit status, or 128 + the signal that ended it.
ChildWait wait_child(int pid, int timeout_ms, int* exit_code = nullptr);
// Ends our child at once (SIGKILL); collecting it is left to wait_child.
void kill_child(int pid);

}  // namespace platform
