#include "server/library/library_state.h"

#include <ctime>

namespace library {

LibraryState& library_state() {
  static LibraryState* state = [] {
    auto* s = new LibraryState;  // lives for the whole process; threads may outlive main
    s->current = std::make_shared<const Index>();
    s->system_update_id.store(system_update_id_seed(std::time(nullptr)));
    return s;
  }();
  return *state;
}

std::shared_ptr<const Index> library_snapshot() {
  LibraryState& s = library_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current;
}

void publish_snapshot(std::shared_ptr<const Index> index) {
  if (!index) return;
  LibraryState& s = library_state();
  std::shared_ptr<const Index> old;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    old = std::move(s.current);
    s.current = std::move(index);
  }
  // `old` is released here, outside the lock.
}

uint32_t system_update_id() { return library_state().system_update_id.load(); }

uint32_t system_update_id_seed(int64_t unix_seconds) {
  // A clock set before 2026 would give a value near 2^32 that soon wraps to small
  // numbers, and control points would see the id go backwards.
  int64_t since = unix_seconds - kUpdateIdEpoch;
  if (since < 1) return 1;
  return static_cast<uint32_t>(since);
}

}  // namespace library
