#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// The names a track contributes to a view (none for a view number out of range).
std::vector<std::string> track_view_names(const LibraryEntry& entry, size_t view);
// Id of a name; names differing only in case share it.
uint64_t name_id(const std::string& name);
// Fills the eleven views from albums in album order.
void build_tag_views(const Index& index, const std::unordered_map<uint64_t, Album>& albums,
                     const std::vector<uint64_t>& album_order,
                     std::array<ViewBucket, kViewCount>& views);

}  // namespace library
