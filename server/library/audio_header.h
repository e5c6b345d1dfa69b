#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace library {

// Opens the track, reads its stream facts with the reader of its audio type, then its
// tags (whatever the header reader found). file_size, from the directory listing, is
// taken as the file's end. True when the header reader succeeded.
bool read_audio_header(const std::string& path, uint32_t audio_type, uint64_t file_size,
                       AudioFacts& facts, TrackTags& tags);
// The same on a file that is already open.
bool read_audio_header_from(const TrackFile& file, uint32_t audio_type, uint64_t file_size,
                            AudioFacts& facts, TrackTags& tags);

bool read_wav_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_flac_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_aiff_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_dsf_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_dsdiff_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_mp3_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);
bool read_mp4_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts);

// Whole size of an ID3v2 tag at offset (header, body and footer), else 0.
uint64_t id3v2_tag_size(const TrackFile& file, uint64_t offset);

// AIFF's 80-bit extended sample rate, rounded; 0 for values that are no usable rate.
uint32_t aiff_extended_rate(const uint8_t* ten_bytes);

struct AtomSpan {
  bool found = false;
  size_t payload = 0;  // offsets into the searched bytes
  size_t end = 0;
};
// The first atom of a type between begin and end of an in-memory range.
AtomSpan find_atom(const uint8_t* data, size_t begin, size_t end, const char* type);

// A double to u32, truncated; values outside the range give 0.
uint32_t truncate_to_u32(double v);

}  // namespace library
