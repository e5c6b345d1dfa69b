#pragma once
#include <cstddef>
#include <cstdint>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// ID3 chunks are stored directly; LIST/INFO only fills what they left empty.
void read_wav_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags);
// A LIST chunk's payload ("INFO" and its text sub-chunks).
void read_riff_info_tags(const uint8_t* bytes, size_t length, TrackTags& tags);

}  // namespace library
