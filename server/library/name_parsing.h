#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// What a file name says about its track.
struct TrackNameParts {
  std::string artist;
  std::string album;
  std::string title;
  uint32_t track_number = 0;
  uint32_t disc_number = 0;
};

// What the folders above a track say about its album.
struct FolderNameTags {
  std::string album;
  std::string artist;
  std::string year;
};

// name: a file name without its extension, UTF-8.
TrackNameParts parse_track_file_name(const std::string& name);
FolderNameTags split_artist_album(const Index& index, const LibraryEntry& folder,
                                  const std::unordered_set<uint64_t>& root_ids);

// The album text of a folder name; year is replaced when the name carries one.
std::u16string parse_album_folder_name(const std::u16string& name, std::u16string& year);
// Drops trailing bracket groups that only name formats or rates ("(24-96) [FLAC]").
std::u16string strip_noise_brackets(std::u16string name);
bool is_format_word(const std::u16string& text);
// Pieces between " - " separators, each trimmed of spaces and tabs.
std::vector<std::u16string> split_name_parts(const std::u16string& text);
std::u16string join_name_parts(const std::vector<std::u16string>& parts, size_t from, size_t to);
std::u16string trim_name_punct(std::u16string text);
std::u16string trim_chars(const std::u16string& text, const std::u16string& set);

}  // namespace library
