/*
 * Writes library ids as object ids and reads their hex digits back, with one shorthand: when the
 * index has a single library folder, that folder is plain "F".
 */
#include "server/upnp/object_ids.h"

#include <cstdlib>

#include "server/library/library_ids.h"

namespace {

constexpr size_t kHexIdLength = 16;

// The library folder that "F" stands for, or 0 when there are several (or none).
uint64_t single_library_folder(const library::Index& index) {
  if (index.root_folders.size() != 1) return 0;
  const uint64_t id = index.root_folders.front();
  return library::find_track(index, id) ? id : 0;
}

}  // namespace

std::string hex_id(uint64_t id) { return library::format_id(id); }

std::string folder_object_id(const library::Index& index, uint64_t folder_id) {
  const uint64_t only = single_library_folder(index);
  // 0 stands for no single folder, so it must not match a folder_id of 0.
  if (only != 0 && only == folder_id) return "F";
  return "F" + hex_id(folder_id);
}

std::string parent_object_id(const library::Index& index, const library::LibraryEntry& entry) {
  if (entry.parent_id == 0) return "F";
  return folder_object_id(index, entry.parent_id);
}

bool parse_hex_id(std::string_view text, uint64_t& id) {
  if (text.size() != kHexIdLength) return false;
  const std::string copy(text);
  char* end = nullptr;
  // id is overwritten even when the conversion stops early and the result is false.
  id = std::strtoull(copy.c_str(), &end, 16);
  return end == copy.c_str() + kHexIdLength;
}
