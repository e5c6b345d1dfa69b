#pragma once

namespace platform {

// Logical processors online; 0 when unknown.
int logical_processor_count();
// The processor the calling thread runs on at this moment; -1 when unknown.
int current_cpu();
// The processors run AVX2 instructions (read once; false off x86-64).
bool cpu_has_avx2();
// Places the calling process (every thread it has, and those it starts later) on one
// processor. Returns 0 or the error number.
int place_process_on_cpu(int cpu);
// Places the calling thread alone on one processor. Returns 0 or the error number.
int place_thread_on_cpu(int cpu);
// Lets another process (one we started) run on every processor again. 0 or the error.
int clear_process_placement(int pid);

}  // namespace platform
