#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

struct NameFillStats {
  uint64_t filled = 0;
  uint64_t from_tagged = 0;
  uint64_t from_file_name = 0;
  uint64_t from_folders = 0;
  uint64_t format_titles = 0;
};

// Fills missing tags from the tracks beside each track, its file name and its folder
// names (after clearing what an earlier pass filled and laying the enrichment overlay),
// and gives copies of one track in several formats a format suffix.
NameFillStats fill_tags_from_names(Index& index);
void log_name_fill_stats(const NameFillStats& stats);

bool tags_from_names_enabled();
void set_tags_from_names(bool on);

// Empties every field marked in filled_fields, then the marks and the title suffix.
void clear_filled_tags(LibraryEntry& entry);
// The most frequent value; of equally frequent ones, the one that got there first.
std::string most_common_value(const std::vector<std::string>& values);
std::vector<std::string> most_common_value(const std::vector<std::vector<std::string>>& values);

}  // namespace library
