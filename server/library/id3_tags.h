#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// Reads the ID3v2 tag (versions 2.2 to 2.4) that starts at offset.
void read_id3v2_tags(const TrackFile& file, uint64_t offset, uint64_t file_size, TrackTags& tags);
// Maps one text frame (4-character id, the bytes behind its header) onto the record.
void apply_id3v2_frame(TrackTags& tags, const std::string& frame_id, const std::string& data);
// The genre to store for a TCON value: "(17)" and "17" are "Rock", "(4)Eurodisco" is
// "Eurodisco".
std::string id3_genre_text(const std::string& value);
// Removes every 0x00 that directly follows a 0xFF.
void remove_unsynchronisation(std::string& bytes);
// Reads the ID3v1 block at the end of the file; it only fills what is still empty.
void read_id3v1_tag(const TrackFile& file, uint64_t file_size, TrackTags& tags);

// The ID3v1 genre names, numbers 0 to 79.
const std::vector<std::string>& id3v1_genre_names();

}  // namespace library
