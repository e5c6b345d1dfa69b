#pragma once

namespace platform {

// Makes this process the one that orphans among its descendants are handed to, in place
// of the system's first process: what a child started and left behind, however it
// detached (a session of its own, a double fork), stays within our reach. Adopted
// orphans that end are collected while we run. False when the system refuses.
bool become_child_subreaper();

// Once we are a subreaper: ends (SIGKILL) every child of ours that was not started to
// outlive us, the orphans we adopted included, and what they leave behind in turn.
// exit_process calls it.
void end_adopted_processes();

// A program started to outlive us (start_detached): never ended by end_adopted_processes.
void keep_past_exit(int pid);

}  // namespace platform
