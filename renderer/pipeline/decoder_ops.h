#pragma once
#include <cstdint>

// Every decoder is a module with file-level state behind one constant descriptor. The
// decoder stage opens the one chosen for a track and calls its step on the decoder thread
// until the track ends or fails. Decoders reach the engine only through the decoder-facing
// calls of renderer/pipeline/decoder_stage.h.

// Step results; any other value means "call again".
constexpr int32_t kDecodeEnded = 3;   // the track is decoded to its end
constexpr int32_t kDecodeFailed = 4;  // the decoder failed
constexpr int32_t kDecodeAgain = 2;   // the usual "nothing to report" result

// What the decoder choice hands to open; an all-zero record when the choice carries none.
struct DecoderParams {
  uint32_t bytes_per_sample;  // raw PCM: 2 for L16, 3 for L24
  uint32_t sample_rate;       // raw PCM; 0 means 44100
  uint32_t channels;          // raw PCM
  uint8_t big_endian;         // AIFF, raw L16 and L24 data
  uint8_t float_samples;      // raw PCM of 32-bit floats (a seek into a float WAV or AIFC)
  uint8_t ogg_flac;           // FLAC data in an Ogg stream
  uint8_t adts_aac;           // a raw ADTS stream for the MP4 decoder
  uint32_t kept_table_id;     // MP4 seek restart; 0 = none
  uint32_t first_sample;      // MP4 seek restart
  const char* url;            // the stream's URL (MP4 range requests), may be null
};

struct DecoderOps {
  alignas(8) char id;
  const char* name;
  void (*open)(const DecoderParams* params, const DecoderOps* self);
  void (*close)();
  int32_t (*step)();
};

// A module's descriptor function: logs the module's line (info) and returns its
// descriptor. The engine hands the stage its table of them; the stage calls each once, in
// table order.
using DecoderModule = const DecoderOps* (*)();
