#pragma once
#include <cstddef>
#include <cstdint>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// Fills the record from the tags stored in the file, by its audio type.
void read_tags(const TrackFile& file, uint32_t audio_type, uint64_t file_size, TrackTags& tags);
// Vorbis comments and PICTURE blocks, then an ID3v2 tag in front of the stream for what
// they left empty.
void read_flac_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags);
void parse_vorbis_comments(const uint8_t* bytes, size_t length, TrackTags& tags);

}  // namespace library
