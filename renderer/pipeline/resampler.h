#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Sample-rate conversion for one stereo track: one linear-phase converter that filters
// each channel on its own, fed in blocks, with a drain that ends the track at exactly
// input x ratio frames.

struct soxr;

struct StereoResampler {
  soxr* converter = nullptr;  // both channels
  std::vector<double> left_in, right_in;    // one block each
  std::vector<double> left_out, right_out;  // one piece of the converter's output each
  std::vector<int32_t> output;              // interleaved frames of the last call (front part)
  uint32_t block_length = 0;
  double ratio = 0;
  uint64_t input_frames = 0;
  uint64_t output_frames = 0;
};

// Null when a rate or the block length is not positive or the converter cannot be made.
StereoResampler* resampler_create(int source_rate, int destination_rate, int block_length);
// Feeds at most one block of interleaved frames; returns the frames produced, which lie
// in r->output until the next call.
size_t resampler_process(StereoResampler* r, const int32_t* frames, size_t count,
                         const int32_t** output);
// Flushes the filter delay with silence, never past the exact length; 0 when done.
size_t resampler_drain(StereoResampler* r, const int32_t** output);
void resampler_free(StereoResampler* r);

// A double sample (full scale 1.0) as a left-justified 32-bit sample: rounded to nearest,
// ties to even, clipped.
int32_t resampler_to_int32(double y);
