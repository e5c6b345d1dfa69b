#pragma once
#include <cstddef>
#include <cstdint>

// 8:1 decimation of 1-bit DSD to PCM through a fixed 96-tap linear-phase low-pass: one
// float sample per DSD byte, about +-1.0 for a full-scale DSD signal.

constexpr int kDsdFilterHalf = 48;  // taps from the centre outward; the other half mirrors them
constexpr uint8_t kDsdIdleByte = 0x69;

struct Dsd2PcmState {
  uint8_t fifo[16];
  uint32_t pos;  // 0..15
};

// Builds the bit-reverse table and the six lookup tables (once per process).
void dsd2pcm_init_tables();
Dsd2PcmState* dsd2pcm_new();
void dsd2pcm_reset(Dsd2PcmState* state);
void dsd2pcm_translate(Dsd2PcmState* state, size_t count, const uint8_t* source, ptrdiff_t source_stride,
                       bool lsb_first, float* destination, ptrdiff_t destination_stride);

uint8_t dsd_bit_reverse(uint8_t b);
// The 48 half-filter taps h0 (centre) .. h47 (edge); valid after dsd2pcm_init_tables.
const double* dsd2pcm_coefficients();
