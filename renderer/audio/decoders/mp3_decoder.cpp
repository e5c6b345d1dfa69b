/*
 * Decodes MP3 by feeding libmpg123 from g_input and converting its float output to 32-bit stereo.
 * Each mp3_decode asks for one frame; when mpg123 needs more, the buffer is refilled from the
 * stage, a leading ID3v2 tag is removed once, and everything buffered is fed. Decoded frames go
 * through write_frame, which announces the track before the first write. mp3_open must come first,
 * as it resets this shared state and opens the feed.
 */
#include "renderer/audio/decoders/mp3_decoder.h"

#include <mpg123.h>

#include <cstring>
#include <new>

#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"

namespace {

constexpr size_t kInputBytes = 16384;
// Refilled past this before each frame, so the decoder sees a whole frame and the next header.
constexpr size_t kRefillLevel = 8191;
constexpr size_t kId3HeaderBytes = 10;
// Stereo frames converted per write; one MPEG frame holds at most 1152.
constexpr size_t kOutputFrames = 4608;

mpg123_handle* g_handle = nullptr;
bool g_handle_open = false;
uint8_t g_input[kInputBytes];
size_t g_fill = 0;
bool g_ended = false;
bool g_id3_tested = false;
bool g_started = false;
long g_rate = 0;
int g_channels = 0;
int32_t g_frames[kOutputFrames * 2];

// Reads until more than kRefillLevel bytes are buffered or the input ends. On false the bytes read
// so far stay in g_input, and the next call adds to them.
bool mp3_fill_input() {
  while (!g_ended && g_fill <= kRefillLevel && g_fill < kInputBytes) {
    size_t n = dec_read(g_input + g_fill, kInputBytes - g_fill, &g_ended);
    if (n == 0 && !g_ended) return false;  // the stage is stopping
    g_fill += n;
  }
  return true;
}

// Removes a leading ID3v2 tag; false when the stage stopped while skipping.
bool skip_id3v2() {
  g_id3_tested = true;
  uint64_t size = id3v2_tag_size(g_input, g_fill);
  if (size == 0) return true;
  ENGINE_INFO("MP3: skipping a %llu-byte ID3v2 tag", static_cast<unsigned long long>(size));
  // With 9000 bytes buffered, a 5000-byte tag leaves 4000 to move to the front. A 100000-byte tag
  // empties the buffer and the other 91000 bytes are skipped in the stage.
  if (size <= g_fill) {
    std::memmove(g_input, g_input + size, g_fill - size);
    g_fill -= static_cast<size_t>(size);
    return true;
  }
  uint64_t rest = size - g_fill;
  g_fill = 0;
  return dec_skip(static_cast<size_t>(rest));
}

void mp3_open(const DecoderParams*, const DecoderOps*) {
  if (!g_handle) {
    int err = MPG123_OK;
    g_handle = mpg123_new(nullptr, &err);
    if (g_handle) {
      // Float output is forced because write_frame reads the decoded bytes as float whatever the
      // file's format.
      mpg123_param(g_handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0);
      // Anything that is not MP3 is skipped while looking for the next frame.
      mpg123_param(g_handle, MPG123_RESYNC_LIMIT, -1, 0);
    } else {
      ENGINE_WARN("MP3: no decoder: %s", mpg123_plain_strerror(err));
    }
  }
  if (g_handle && g_handle_open) mpg123_close(g_handle);
  // If this fails, mp3_decode returns kDecodeFailed until a later open succeeds.
  g_handle_open = g_handle && mpg123_open_feed(g_handle) == MPG123_OK;
  g_fill = 0;
  g_ended = false;
  g_id3_tested = false;
  g_started = false;
  g_rate = 0;
  g_channels = 0;
}

// The handle stays open for reuse; the next mp3_open closes its feed before starting another.
void mp3_close() {}

bool write_frame(const float* samples, size_t count) {
  if (!g_started) {
    mpg123_frameinfo info{};
    mpg123_info(g_handle, &info);
    ENGINE_INFO("MP3: %d Hz, %d channel(s), %d kbit/s", static_cast<int>(g_rate), g_channels, info.bitrate);
    decode_start_track(static_cast<uint32_t>(g_rate), 0, 0);
    g_started = true;
  }
  while (count > 0) {
    size_t n = count < kOutputFrames ? count : kOutputFrames;
    for (size_t i = 0; i < n; ++i) {
      // Mono is copied to both sides. Otherwise the first two channels are taken, with g_channels
      // as the step between frames.
      if (g_channels == 1) {
        g_frames[2 * i] = g_frames[2 * i + 1] = float_to_s32(samples[i]);
      } else {
        g_frames[2 * i] = float_to_s32(samples[i * g_channels]);
        g_frames[2 * i + 1] = float_to_s32(samples[i * g_channels + 1]);
      }
    }
    if (!dec_write(g_frames, n)) return false;
    samples += n * g_channels;
    count -= n;
  }
  return true;
}

int32_t mp3_decode() {
  if (!g_handle_open) return kDecodeFailed;
  off_t frame_number = 0;
  unsigned char* audio = nullptr;
  size_t bytes = 0;
  int r = mpg123_decode_frame(g_handle, &frame_number, &audio, &bytes);
  // A reopened handle announces no new format when the track's matches the last one's.
  if (r == MPG123_NEW_FORMAT || (r == MPG123_OK && g_channels == 0)) {
    int encoding = 0;
    mpg123_getformat(g_handle, &g_rate, &g_channels, &encoding);
    // This result carries no samples; the next call delivers the frame in the new format.
    if (r == MPG123_NEW_FORMAT) return kDecodeAgain;
  }
  if (r == MPG123_OK) {
    if (bytes == 0 || g_channels < 1) return kDecodeAgain;  // an information frame, or trimmed delay
    // Bytes to frames: 9216 bytes of stereo float are 9216 / 8 = 1152 frames.
    size_t count = bytes / (sizeof(float) * g_channels);
    write_frame(reinterpret_cast<const float*>(audio), count);
    return kDecodeAgain;
  }
  if (r == MPG123_NEED_MORE) {
    // mpg123 wants more, but the input has ended and all of it was fed. Without a started track,
    // no MP3 was found.
    if (g_ended && g_fill == 0) return g_started ? kDecodeEnded : kDecodeFailed;
    if (!mp3_fill_input()) return kDecodeAgain;
    if (!g_id3_tested && g_fill >= kId3HeaderBytes && std::memcmp(g_input, "ID3", 3) == 0) {
      // A skip that fails while the stage still runs means the input ended inside the tag.
      if (!skip_id3v2()) return dec_running() ? kDecodeFailed : kDecodeAgain;
      // Skipping may have emptied the buffer, so it is filled again before the feed.
      if (!mp3_fill_input()) return kDecodeAgain;
    }
    g_id3_tested = g_id3_tested || g_fill > 9 || g_ended;
    if (g_fill > 0 && mpg123_feed(g_handle, g_input, g_fill) != MPG123_OK) {
      ENGINE_WARN("MP3: %s", mpg123_strerror(g_handle));
      return kDecodeFailed;
    }
    // mpg123_feed copies its input, so the whole buffer is free again.
    g_fill = 0;
    return kDecodeAgain;
  }
  if (r == MPG123_DONE) return g_started ? kDecodeEnded : kDecodeFailed;
  ENGINE_WARN("MP3: %s", mpg123_strerror(g_handle));
  // An error after audio was written ends the track normally instead of failing it.
  return g_started ? kDecodeEnded : kDecodeFailed;
}

const DecoderOps kMp3Ops = {'m', "MP3", mp3_open, mp3_close, mp3_decode};

}  // namespace

const DecoderOps* decoder_mp3() {
  ENGINE_INFO("using libmpg123 to decode mp3");
  return &kMp3Ops;
}
