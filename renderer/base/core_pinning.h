#pragma once
#include <string>

// Core placement for PCs with exactly four logical processors: the UPnP process on core 1,
// the engine process on core 2, the render thread alone on core 3, core 0 left free.
// On failure the reason is filled in; a failed placement never stops the program.
bool pin_process_to_core(int core, std::string& reason);
bool pin_thread_to_core(int core, std::string& reason);

// The processor to use for a core, given the processor count; -1 with the reason when
// the plan does not apply.
int cpu_for_core(int core, int processor_count, std::string& reason);
