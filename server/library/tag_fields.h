#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// Stores a value under a text field name (Vorbis comments, TXXX, MP4 freeform, RIFF
// INFO). Names are compared upper-cased; unknown names are ignored.
void set_tag_field(TrackTags& tags, const std::string& name, const std::string& value);
// Text fields: the first value met wins.
void set_text_if_empty(std::string& field, const std::string& value);
// Lists: each distinct value once, in the order first met.
void add_list_value(std::vector<std::string>& list, const std::string& value);
// Leading decimal number after blanks: "3/12" is 3, "A1" is 0.
uint32_t parse_leading_number(const std::string& text);
// Fills the empty fields of target from source.
void merge_missing_tags(TrackTags& target, const TrackTags& source);
// Keeps the location of a JPEG or PNG picture: the first one of a block until a front
// cover arrives, which nothing then replaces.
void set_embedded_picture(const TrackFile& file, TrackTags& tags, bool& have_front,
                          bool is_front, uint64_t offset, uint64_t length);
// Removes trailing NUL bytes from the texts and list values that readers may leave them in.
void strip_trailing_nuls(TrackTags& tags);

std::string latin1_to_utf8(const uint8_t* bytes, size_t length);
std::string utf16_to_utf8(const uint8_t* bytes, size_t length, bool big_endian);
// Splits at NUL bytes; pieces trimmed, empty ones dropped.
std::vector<std::string> split_nul_values(const std::string& text);

}  // namespace library
