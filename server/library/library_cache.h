#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

inline constexpr char kCacheMagic[4] = {'O', 'R', 'S', 'I'};
inline constexpr uint32_t kCacheVersion = 4;
inline constexpr const char* kCacheFileName = "library.cache";
// The smallest entry the format can hold: every number, and every text and list empty.
inline constexpr size_t kMinCacheEntryBytes = 212;

// The file's image of an index.
std::string library_cache_image(const Index& index, uint32_t update_id, uint64_t fingerprint);
// Replaces the file at path with the index's image (flushed before the rename).
bool write_library_cache(const std::string& path, const Index& index, uint32_t update_id,
                         uint64_t fingerprint);
// Reads a cache file into a fresh index. False for a missing, foreign or other-version
// file (index untouched) and for a damaged one (index emptied).
bool read_library_cache(const std::string& path, Index& index, uint32_t& update_id,
                        uint64_t& fingerprint);
// The same on a file image already in memory.
bool read_library_cache_image(const std::string& image, Index& index, uint32_t& update_id,
                              uint64_t& fingerprint);

// Walks a cache image; every read after a failed one yields nothing.
struct CacheReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool ok = true;
  size_t left() const { return ok ? size - pos : 0; }
};
std::vector<std::string> read_cache_string_list(CacheReader& reader);
std::vector<uint64_t> read_cache_id_list(CacheReader& reader);

}  // namespace library
