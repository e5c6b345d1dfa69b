#pragma once

namespace platform {

enum class ProcessWait { kNotFound, kExited, kTimedOut };

// Waits at most timeout_ms for the process with this id to end. Any process may be
// named, not only our own children.
ProcessWait wait_for_process_exit(int pid, int timeout_ms);

int current_process_id();

// Ends the process at once with this code: the process groups of children started to end
// with us are ended, streams are flushed, static destructors do not run (other threads may
// still be using what they would destroy).
[[noreturn]] void exit_process(int code);

}  // namespace platform
