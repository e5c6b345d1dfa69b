#pragma once
#include <cstdint>

#include "renderer/pipeline/decoder_ops.h"

constexpr uint32_t kFlacMaxSeekPoints = 1024;

struct FlacSeekPoint {
  uint64_t sample;
  uint64_t offset;  // bytes from the first audio frame
};

// What the FLAC decoder learned of the stream; seeking and the self test use it.
struct FlacSeekInfo {
  uint8_t have_streaminfo;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint64_t total_samples;  // 0 = unknown
  uint32_t min_block_size, max_block_size, min_frame_size, max_frame_size;
  // 4 for the marker plus length + 4 for every metadata block seen; after the last block
  // it is the byte offset of the first audio frame.
  uint64_t header_bytes;
  uint8_t md5[16];
  uint32_t seek_point_count;
  FlacSeekPoint seek_points[kFlacMaxSeekPoints];
};

// Read under the decoder lock once a FLAC track has been decoded.
const FlacSeekInfo& flac_seek_info();

constexpr uint64_t kFlacPlaceholderPoint = UINT64_MAX;

// Keeps at most kFlacMaxSeekPoints of a seek table's real points (placeholders skipped):
// every c-th point from the first, c = 1 up to 1024 points, else ceil(points / 1024).
// Returns the number kept.
uint32_t flac_keep_seek_points(const FlacSeekPoint* points, uint32_t count, FlacSeekInfo* info);
