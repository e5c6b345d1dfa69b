#pragma once
#include <string>
#include <vector>

namespace platform {

// What a command that is still running when its time is up reads as.
inline constexpr int kCommandStillRunning = 259;

// Runs a program with these arguments (no shell; argv[0] without a "/" is looked up
// with find_program), with no terminal: standard input and error on /dev/null, and
// standard output too unless `output` is given, which then receives what it printed.
// Answers its exit code (128 + the signal number when a signal ended it), -1 when it
// could not start, 1 when its status cannot be read, or kCommandStillRunning after
// timeout_ms: such a command is left running.
int run_command(const std::vector<std::string>& argv, int timeout_ms,
                std::string* output = nullptr);

// What run_captured saw of a command.
struct CapturedRun {
  bool started = false;
  bool pipe_failed = false;  // it was not started because its pipe could not be made
  int start_error = 0;     // the error number when it could not start
  bool timed_out = false;  // still running when the time was up (and then ended)
  int exit_code = 1;       // as run_command answers it, once it ended by itself
  std::string output;      // standard output and error as they came, at most 1 MiB
};
// Runs a program (no shell, no terminal, standard input on /dev/null) with its standard
// output and error on one pipe, read while it runs. A command still running after
// timeout_ms is ended, and so is one still running when this process ends. With
// below_normal it runs at a lower scheduling priority.
CapturedRun run_captured(const std::vector<std::string>& argv, int timeout_ms, bool below_normal);

// Starts a program that outlives this process: it shares this process's standard input,
// output and error (and nothing else), with default signal handling. 0, or the error number.
int start_detached(const std::vector<std::string>& argv);

// Full path of a program found on PATH (the service manager's default search path when
// PATH is not set); empty when it is nowhere.
std::string find_program(const std::string& name);

}  // namespace platform
