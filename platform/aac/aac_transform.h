#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The system's AAC decoder as a transform: configure its input from an
// AudioSpecificConfig, choose one of the output types it offers, then push one packet at
// a time and pull decoded PCM until it wants more input.

namespace platform {

struct AacTransform;

struct AacOutputType {
  bool is_float;  // 32-bit float samples; otherwise 16-bit PCM
  uint32_t channels;
  uint32_t rate;
};

enum class AacStatus {
  kOk,
  kNeedMoreInput,  // process_output: nothing more until the next packet
  kNotAccepting,   // process_input: collect the pending output first
  kStreamChange,   // process_output: the output format changed; choose a type again
  kFailed,
};

// Whether a decoder can be had at all. Returns a reason a user can act on when not.
bool aac_transform_available(std::string* reason);
AacTransform* aac_transform_create(std::string* reason);
bool aac_transform_set_input(AacTransform* t, const uint8_t* asc, size_t asc_length, uint32_t rate,
                             uint32_t channels);
std::vector<AacOutputType> aac_transform_output_types(AacTransform* t);
bool aac_transform_set_output(AacTransform* t, const AacOutputType& type);
AacStatus aac_transform_process_input(AacTransform* t, const uint8_t* packet, size_t length);
// Appends decoded interleaved samples of the chosen output type to `out`.
AacStatus aac_transform_process_output(AacTransform* t, std::vector<uint8_t>& out);
// End of stream: what is still held comes out at the next process_output calls.
void aac_transform_drain(AacTransform* t);
void aac_transform_free(AacTransform* t);

}  // namespace platform
