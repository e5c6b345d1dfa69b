#pragma once
#include <cstdint>
#include <string>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// Reads the item list under moov/udta/meta/ilst.
void read_mp4_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags);

struct FileAtom {
  bool found = false;
  uint64_t payload = 0;
  uint64_t end = 0;
};
// The first atom of a type between two file offsets.
FileAtom find_atom_in_file(const TrackFile& file, uint64_t start, uint64_t end, const char* type);
// At most the first 64 KiB of a value; empty when the read falls short.
std::string read_atom_value(const TrackFile& file, uint64_t offset, uint64_t length);

}  // namespace library
