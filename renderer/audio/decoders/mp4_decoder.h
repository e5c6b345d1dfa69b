#pragma once
#include <cstdint>

#include "renderer/pipeline/decoder_ops.h"
#include "renderer/audio/decoders/mp4_index.h"

// MP4/M4A (ALAC and AAC) and raw ADTS AAC.

struct Mp4SeekInfo {
  uint8_t valid;
  int32_t kept_table_id;
  int32_t length_ms;
  char codec[8];  // "ALAC" or "AAC"
  uint32_t output_rate;
  uint32_t bits;  // the ALAC bit depth; 0 for AAC
};

constexpr int kMp4KeptTables = 6;

// Read under the decoder lock.
const Mp4SeekInfo& mp4_seek_info();

// Where a seek to `ms` restarts the stream of a kept table. Called with the controller's
// lock held; takes the kept-table lock itself.
bool mp4_seek_lookup(int32_t id, uint32_t ms, uint64_t* byte_offset, uint64_t* stream_end,
                     uint32_t* first_sample, uint32_t* actual_ms);

// Stores a track in the kept-table cache (the cache takes its arrays); returns its id.
int32_t mp4_keep_table(Mp4Track* track, uint64_t stream_end);
// Whether a kept table with this id still exists.
bool mp4_table_kept(int32_t id);
