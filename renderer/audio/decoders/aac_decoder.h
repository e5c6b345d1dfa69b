#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// AAC packets to stereo frames of left-justified 32-bit samples, through the system's
// AAC decoder.

namespace platform {
struct AacTransform;
}

struct AacDecoder {
  platform::AacTransform* transform = nullptr;
  bool float_output = true;
  uint32_t output_rate = 0;
  uint32_t output_channels = 2;
  uint64_t sample_counter = 0;
  std::vector<uint8_t> raw;     // the last output pulled from the transform
  std::vector<int32_t> frames;  // interleaved stereo, the output of the last call
};

AacDecoder* aac_find_decoder(const uint8_t* asc, size_t length, uint32_t rate, uint32_t channels,
                             std::string* reason);
uint32_t aac_output_rate(const AacDecoder* d);
// Frame count (0 or more) in d->frames, or -1 on failure.
int32_t aac_feed(AacDecoder* d, const uint8_t* packet, size_t length);
int32_t aac_end(AacDecoder* d);
void aac_free(AacDecoder* d);

// One decoded float sample as a left-justified 32-bit sample.
int32_t aac_float_to_s32(float x);
