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

// How a child of spawn_child differs from spawn_piped's.
struct SpawnOptions {
  std::string working_dir;          // empty: ours
  bool null_stdin = false;          // standard input on the null device (stdin_write stays -1)
  bool merged_output = false;       // standard output and error on one pipe (stdout_read)
  int nice = 0;                     // the child's nice value, when above the one it inherits
  bool all_processors = false;      // free of our processor placement
  // The child leads a process group of its own, ended (SIGKILL) with everything in it by
  // exit_process: what the child starts in turn ends with us too.
  bool ended_with_us = false;
};
int spawn_child(const std::string& program, const std::vector<std::string>& args,
                const SpawnOptions& options, PipedChild& out, SpawnStep* failed_step = nullptr);
// Ends every process group started with ended_with_us that still has members.
void end_child_process_groups();

// Starts the program file held open by `fd`, so that the file that was checked is the one
// that runs, whatever happens to its name meanwhile. args[0] is the name it is given. It runs
// in `cwd` with standard input, output and error on /dev/null, in a session of its own, and
// is not ended when this process ends. The process id, or -1 with the error number.
int spawn_open_file(int fd, const std::vector<std::string>& args, const std::string& cwd, int& error);

enum class ChildWait { kExited, kTimedOut, kNotFound };
// Waits at most timeout_ms for our child to end, and collects it when it has; exit_code
// is its exit status, or 128 + the signal that ended it.
ChildWait wait_child(int pid, int timeout_ms, int* exit_code = nullptr);
// Ends our child at once (SIGKILL); collecting it is left to wait_child.
void kill_child(int pid);

}  // namespace platform
