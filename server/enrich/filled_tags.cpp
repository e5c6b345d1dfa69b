#include "server/enrich/filled_tags.h"

#include <mutex>

namespace {

std::mutex& enrich_mutex() {
  static std::mutex m;
  return m;
}

uint64_t g_generation = 0;

}  // namespace

void load_enrich_file(const std::string&) {
  std::lock_guard<std::mutex> lock(enrich_mutex());
}

void apply_filled_tags(library::Index&) {
  std::lock_guard<std::mutex> lock(enrich_mutex());
  // No records yet: nothing to lay over the scanned tags.
}

uint64_t enrich_generation() {
  std::lock_guard<std::mutex> lock(enrich_mutex());
  return g_generation;
}
