#include "renderer/base/probe_lock.h"

#include <atomic>

#include "platform/lock/interprocess_lock.h"
#include "platform/paths/program_paths.h"
#include "renderer/base/renderer_paths.h"

namespace {
// In the data folder, which belongs to the service: another local user cannot hold it.
constexpr const char* kProbeLockFile = "OrvaneLumetraNetworkRenderer.DacProbe.lock";
std::atomic<platform::InterProcessLock*> g_lock{nullptr};

platform::InterProcessLock* the_lock() {
  platform::InterProcessLock* lock = g_lock.load();
  if (lock) return lock;
  auto* mine = new platform::InterProcessLock(platform::path_join(data_directory(), kProbeLockFile));
  if (g_lock.compare_exchange_strong(lock, mine)) return mine;
  delete mine;  // another thread made it first
  return lock;
}
}  // namespace

ProbeWait probe_lock() {
  switch (the_lock()->lock(kProbeLockTimeoutMs)) {
    case platform::InterProcessLock::kAcquired: return ProbeWait::kAcquired;
    case platform::InterProcessLock::kTimedOut: return ProbeWait::kTimedOut;
    default: return ProbeWait::kNoLock;
  }
}

void probe_unlock() {
  if (platform::InterProcessLock* lock = g_lock.load()) lock->unlock();
}
