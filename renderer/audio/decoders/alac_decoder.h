#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Apple Lossless packets (one MP4 sample each) to stereo frames of left-justified 32-bit
// samples.

struct AlacConfig {
  uint32_t frame_length;
  uint8_t compatible_version;
  uint8_t bit_depth;
  uint8_t pb;
  uint8_t mb;
  uint8_t kb;
  uint8_t channels;
  uint16_t max_run;
  uint32_t max_frame_bytes;
  uint32_t avg_bit_rate;
  uint32_t sample_rate;
};

struct AlacDecoder {
  AlacConfig config;
  std::vector<uint8_t> packet;      // the current packet and 8 zero bytes
  std::vector<int32_t> mix_u, mix_v;
  std::vector<int32_t> predictor;
  std::vector<uint32_t> shift_bits;  // two per frame
};

bool alac_parse_cookie(const uint8_t* cookie, size_t length, AlacConfig* config);
AlacDecoder* alac_alloc(const AlacConfig& config);
void alac_free(AlacDecoder* decoder);
// Decodes one packet into frames_out (frame_length stereo frames, interleaved). Returns
// the packet's frame count, or -1 when the packet is damaged or uses an element a
// two-channel player has no use for.
int32_t alac_decode_packet(AlacDecoder* decoder, const uint8_t* packet, size_t length, int32_t* frames_out);
