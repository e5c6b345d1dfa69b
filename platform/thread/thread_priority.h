#pragma once

namespace platform {

// Scheduling priority of the calling thread, as the programs ask for it.
enum class ThreadPriority { kLowest, kBelowNormal, kNormal };

// Sets the calling thread's priority; false when the system refused.
bool set_current_thread_priority(ThreadPriority priority);
// The calling thread's nice value (for checks that a thread was lowered).
int current_thread_nice();

// Names the calling thread (at most 15 characters), so its share of the CPU can be told
// apart from the others'.
void set_current_thread_name(const char* name);

}  // namespace platform
