/*
 * Declares the structures that hold a track's sample index, with the functions that fill, query
 * and free them. A track embeds its sample table, whose sizes, offsets and runs are separate
 * arrays, so a plain copy of either struct shares those arrays and only one copy may free them.
 */
#pragma once
#include <cstddef>
#include <cstdint>

// Reading the index boxes of MP4/M4A files (movie box and movie fragments) from memory.

enum Mp4CodecKind : uint32_t { MP4_CODEC_NONE = 0, MP4_CODEC_AAC = 1, MP4_CODEC_ALAC = 2 };

// A run of consecutive samples of equal duration. Runs {3, 1024} and {1, 512} describe four
// samples lasting 3584 timescale units together.
struct Mp4SttsRun {
  uint32_t count;
  uint32_t duration;
};

struct Mp4SampleTable {
  uint32_t codec;
  uint8_t config[64];
  uint64_t config_length;
  uint32_t channels;
  uint32_t rate;
  uint32_t timescale;
  uint32_t movie_timescale;
  uint64_t duration;
  uint32_t sample_count;
  uint32_t* sizes;
  uint64_t* offsets;
  uint32_t run_count;
  Mp4SttsRun* runs;
};

struct Mp4Track {
  Mp4SampleTable table;
  uint8_t edit_present;
  uint64_t edit_media_time;
  uint64_t edit_duration;
  uint8_t smpb_present;
  uint32_t encoder_delay;
  uint32_t padding;
  uint64_t full_length;
  uint8_t fragmented;
  uint32_t track_id;
  uint32_t default_duration;
  uint32_t default_size;
};

struct Mp4FragmentSample {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
};

// At this limit an array of 64-bit offsets takes 512 MiB, a byte count that still fits in 32 bits.
constexpr uint32_t kMp4MaxTableEntries = 0x4000000;

bool mp4_parse_moov(const uint8_t* moov, size_t length, Mp4Track* track, const char** reason);
int32_t mp4_parse_fragment(const uint8_t* moof, size_t length, uint64_t moof_start, const Mp4Track* track,
                           Mp4FragmentSample* list, uint32_t capacity);
bool aac_parse_asc(const uint8_t* asc, size_t length, uint32_t* object_type, uint32_t* rate,
                   uint32_t* channel_config);
uint64_t mp4_sample_time(const Mp4SampleTable* table, uint32_t sample);
uint32_t mp4_sample_duration(const Mp4SampleTable* table, uint32_t sample);
void mp4_free_table(Mp4SampleTable* table);
// Frees a track's arrays and clears it.
void mp4_clear_track(Mp4Track* track);
