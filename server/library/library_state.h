#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// The process's library: the published snapshot and the scanner's bookkeeping. Every
// member is guarded by `mutex` unless it is atomic; the mutex is held only to copy or
// swap the snapshot pointer and to read or write these members.
struct LibraryState {
  std::mutex mutex;
  std::shared_ptr<const Index> current;  // never null
  std::vector<std::string> folder_list;
  bool scan_requested = false;
  bool full_requested = false;
  bool scan_running = false;
  bool running_full = false;
  int64_t scan_started = 0;  // steady clock, ns
  // The last finished scan.
  std::string lastScan;
  double lastScanSec = 0;
  uint64_t lastScanRead = 0;
  bool lastScanFull = false;
  std::vector<std::string> problems;
  bool fromCache = false;
  std::function<void()> change_callback;
  std::string cache_path;
  uint64_t last_fingerprint = 0;
  std::condition_variable scan_wakeup;
  std::atomic<uint32_t> system_update_id{0};
  std::atomic<uint64_t> files_seen_counter{0};
};

// Seconds between the Unix epoch and 2026-01-01 00:00:00 UTC.
inline constexpr int64_t kUpdateIdEpoch = 1767225600;

LibraryState& library_state();
// A copy of the current snapshot pointer; never null.
std::shared_ptr<const Index> library_snapshot();
// Replaces the current snapshot; the old one lives on with its last reader.
void publish_snapshot(std::shared_ptr<const Index> index);
uint32_t system_update_id();
// The SystemUpdateID a process starts with at a given time: the seconds since
// 2026-01-01, at least 1, so that it grows across restarts.
uint32_t system_update_id_seed(int64_t unix_seconds);

}  // namespace library
