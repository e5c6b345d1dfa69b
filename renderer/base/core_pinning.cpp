/*
 * Turns a planned core number into a processor number and hands it to the platform's process or
 * thread placement, both through one helper that fills in the reason on failure.
 */
#include "renderer/base/core_pinning.h"

#include "platform/cpu/cpu_placement.h"

namespace {
constexpr int kPlannedProcessors = 4;
}

int cpu_for_core(int core, int processor_count, std::string& reason) {
  if (processor_count <= 0) {
    reason = "no CPU information";
    return -1;
  }
  // With 4 processors core 3 gives 3; with 8 even core 0 gives -1.
  if (processor_count != kPlannedProcessors) {
    reason = "this PC does not have exactly 4 logical processors";
    return -1;
  }
  if (core < 0 || core >= processor_count) {
    reason = "core not found";
    return -1;
  }
  return core;
}

namespace {
bool pin_with(int (*place)(int cpu), int core, std::string& reason) {
  int cpu = cpu_for_core(core, platform::logical_processor_count(), reason);
  if (cpu < 0) return false;
  // The placement calls report success as 0.
  if (place(cpu) == 0) return true;
  reason = "the system refused the placement";
  return false;
}
}  // namespace

bool pin_process_to_core(int core, std::string& reason) {
  return pin_with(platform::place_process_on_cpu, core, reason);
}

bool pin_thread_to_core(int core, std::string& reason) {
  return pin_with(platform::place_thread_on_cpu, core, reason);
}
