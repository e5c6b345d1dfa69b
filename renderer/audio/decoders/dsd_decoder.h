#pragma once
#include <cstdint>

#include "renderer/pipeline/decoder_ops.h"

// The DSD decoder (id 'd'): DSF and DSDIFF with uncompressed DSD, sent as DoP when the
// device can take it, else converted to PCM at an eighth of the DSD rate.

constexpr uint32_t kDsdReadBufferBytes = 512 * 1024;

// Where the DSD data of a stream lies; seeking reopens the stream there.
struct DsdSeekInfo {
  uint8_t valid;
  uint8_t dsdiff;             // else DSF
  uint64_t data_offset;       // first sample byte in the stream
  uint64_t data_size;         // all channels
  uint64_t bytes_per_channel; // DSF, from the sample count
  uint32_t rate;              // 1-bit samples per second per channel
  uint32_t channels;
  uint32_t block_size;        // DSF, per channel
  uint8_t lsb_first;          // DSF bits per sample 1
};

// Read under the decoder lock once a DSD track has been decoded.
const DsdSeekInfo& dsd_seek_info();
