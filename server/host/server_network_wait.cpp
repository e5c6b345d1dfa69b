/*
 * Prepares the process for its run: it waits for the network with fixed options, and turns a
 * processor number into a set id that pinning turns back into a number. Each refusal leaves a
 * static text in the caller's reason, which stays untouched on success.
 */
#include "server/host/server_network_wait.h"

#include "platform/cpu/cpu_placement.h"
#include "server/base/server_log.h"
#include "shared/service/network_wait.h"

namespace {

// Processor set ids count from here, so that 0 stays "none".
constexpr uint32_t kCpuSetIdBase = 256;
constexpr int kPinnedProcessorCount = 4;

}  // namespace

void server_wait_for_network(const std::string& bindIp, int limit_seconds) {
  servicehost::NetworkWaitOptions o;
  o.bindIp = bindIp;
  o.limit_seconds = limit_seconds;
  o.wait_until_deadline = true;
  o.info_on = log_info_on;
  servicehost::run_network_wait(o, servicehost::real_network_hooks());
}

uint32_t core_cpu_set_for(int processor_count, int logical_processor, const char*& reason) {
  if (processor_count <= 0) {
    reason = "no CPU information";
    return 0;
  }
  // The count has to match exactly: with 8 processors the answer is 0 and nothing gets pinned.
  if (processor_count != kPinnedProcessorCount) {
    reason = "this PC does not have exactly 4 logical processors";
    return 0;
  }
  if (logical_processor < 0 || logical_processor >= processor_count) {
    reason = "core not found";
    return 0;
  }
  // On a four-processor PC, processor 1 gives 257 and processor 0 gives 256, which callers can
  // still tell from the 0 of a refusal.
  return kCpuSetIdBase + static_cast<uint32_t>(logical_processor);
}

uint32_t find_core_cpu_set(int logical_processor, const char*& reason) {
  return core_cpu_set_for(platform::logical_processor_count(), logical_processor, reason);
}

bool pin_to_core(int logical_processor, const char*& reason) {
  uint32_t id = find_core_cpu_set(logical_processor, reason);
  if (id == 0) return false;
  if (platform::place_process_on_cpu(static_cast<int>(id - kCpuSetIdBase)) != 0) {
    reason = "the system refused the placement";
    return false;
  }
  return true;
}

bool unpin_process(int pid) { return platform::clear_process_placement(pid) == 0; }
