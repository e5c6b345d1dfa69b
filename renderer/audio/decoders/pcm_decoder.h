#pragma once
#include <cstdint>

#include "renderer/pipeline/decoder_ops.h"

// Where the sample data of a WAV or AIFF stream lies; seeking reopens the stream there.
struct PcmSeekInfo {
  uint8_t valid;
  uint64_t data_offset;  // byte offset of the first sample in the stream
  uint64_t data_size;    // 0 = unknown
  int32_t rate;
  int32_t bytes_per_sample;
  int32_t channels;
  uint8_t big_endian;
  uint8_t is_float;  // 32-bit IEEE float samples
};

// Read under the decoder lock once a PCM track has been decoded.
const PcmSeekInfo& pcm_seek_info();

// One sample of 1 to 4 bytes (in stream order) as a left-justified 32-bit sample.
int32_t pcm_convert(const uint8_t* bytes, uint32_t bytes_per_sample, bool big_endian, bool is_float);

// The integer part of an 80-bit extended float (AIFF sample rates); 0 outside 0..2^32-1.
uint32_t aiff_rate_from_extended(const uint8_t* ten_bytes);

// A float sample in -1..1 as a left-justified 32-bit sample, clamped, truncated toward zero.
int32_t float_to_s32(float x);
