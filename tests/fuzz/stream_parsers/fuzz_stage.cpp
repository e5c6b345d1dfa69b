#include "tests/fuzz/stream_parsers/fuzz_stage.h"

#include <cstring>

#include "renderer/pipeline/decoder_stage.h"

using fuzzstage::require;

namespace {

const uint8_t* g_bytes = nullptr;
size_t g_count = 0;
size_t g_at = 0;
size_t g_piece = 1;
uint64_t g_frames = 0;
uint32_t g_tracks = 0;

}  // namespace

namespace fuzzstage {

void load(const uint8_t* bytes, size_t count, size_t piece) {
  g_bytes = bytes;
  g_count = count;
  g_at = 0;
  g_piece = piece ? piece : 1;
  g_frames = 0;
  g_tracks = 0;
}
size_t consumed() { return g_at; }
uint64_t frames_written() { return g_frames; }
uint32_t tracks_started() { return g_tracks; }

}  // namespace fuzzstage

bool dec_running() { return true; }

size_t dec_read(void* buffer, size_t n, bool* end_of_stream) {
  size_t left = g_count - g_at;
  size_t take = n < left ? n : left;
  if (take > g_piece) take = g_piece;
  if (take) std::memcpy(buffer, g_bytes + g_at, take);
  g_at += take;
  *end_of_stream = g_at == g_count;
  return take;
}

bool dec_read_exact(void* buffer, size_t n) {
  if (n > g_count - g_at) {
    g_at = g_count;
    return false;
  }
  if (n) std::memcpy(buffer, g_bytes + g_at, n);
  g_at += n;
  return true;
}

bool dec_skip(size_t n) {
  if (n > g_count - g_at) {
    g_at = g_count;
    return false;
  }
  g_at += n;
  return true;
}

void decode_start_track(uint32_t rate, uint32_t bits, int dop) {
  // The output opens the device at this rate: a track is never announced at 0 Hz.
  require(rate > 0);
  require(bits <= 32);
  (void)dop;
  ++g_tracks;
}

bool dec_write(const int32_t* frames, size_t count) {
  require(g_tracks > 0);  // frames only after their track's format
  require(count <= 65536);
  // Every sample handed over is read, so the sanitizer sees a frame past the buffer.
  volatile int32_t sink = 0;
  for (size_t i = 0; i < count * 2; ++i) sink = sink ^ frames[i];
  g_frames += count;
  return true;
}
