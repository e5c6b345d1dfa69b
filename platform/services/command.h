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

// Full path of a program found on PATH (the service manager's default search path when
// PATH is not set); empty when it is nowhere.
std::string find_program(const std::string& name);

}  // namespace platform
