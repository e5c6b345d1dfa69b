#pragma once

namespace platform {

// Scheduling priority of the calling thread, as the programs ask for it.
enum class ThreadPriority { kLowest, kBelowNormal, kNormal };

// Sets the calling thread's priority; false when the system refused.
bool set_current_thread_priority(ThreadPriority priority);
// The calling thread's nice value (for checks that a thread was lowered).
int current_thread_nice();

}  // namespace platform
