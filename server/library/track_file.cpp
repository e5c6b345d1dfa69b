/*
 * Serves reads from a memory image: an offset at or past the end gives 0, and a read across the
 * end is shortened.
 */
#include "server/library/track_file.h"

#include <algorithm>
#include <cstring>

namespace library {

int64_t MemoryTrackFile::read_some(uint64_t offset, void* buffer, size_t length) const {
  if (offset >= size_) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
  if (n == 0) return 0;
  std::memcpy(buffer, data_ + offset, n);
  return static_cast<int64_t>(n);
}

}  // namespace library
