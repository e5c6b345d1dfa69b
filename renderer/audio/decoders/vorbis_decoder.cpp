// The Ogg Vorbis decoder (id 'o'): vorbisfile over the decoder stage's bytes, read
// callback only, so the stream is treated as unseekable.
#include <vorbis/vorbisfile.h>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"

namespace {

constexpr int kReadFrames = 4096;
constexpr long kDefaultRate = 44100;

// Holds a live decoder only while g_opened is set; vorbis_clear relies on that flag to avoid
// clearing it twice.
OggVorbis_File g_file;
bool g_opened = false;
bool g_started = false;
bool g_failed = false;
bool g_ended = false;  // set by the read callback
int32_t g_frames[kReadFrames * 2];

size_t vorbis_read_cb(void* destination, size_t size, size_t count, void*) {
  if (size == 0) return 0;
  size_t n = dec_read(destination, size * count, &g_ended);
  // vorbisfile expects the fread convention, a count of whole items and not of bytes.
  return n / size;
}

void vorbis_clear() {
  if (g_opened) ov_clear(&g_file);
  g_opened = false;
}

void vorbis_open(const DecoderParams*, const DecoderOps*) {
  vorbis_clear();
  g_started = false;
  g_failed = false;
  g_ended = false;
}

void vorbis_close() { vorbis_clear(); }

int32_t vorbis_decode() {
  if (g_failed) return kDecodeFailed;
  if (!g_opened) {
    ov_callbacks cb{vorbis_read_cb, nullptr, nullptr, nullptr};
    // vorbisfile reads nothing from a null source, so it gets a token one.
    int r = ov_open_callbacks(&g_file, &g_file, nullptr, 0, cb);
    if (r < 0) {
      // A stopping stage cuts the headers short and looks like a bad stream, so the failure is not
      // made permanent then.
      if (!dec_running()) return kDecodeAgain;
      ENGINE_WARN("Ogg Vorbis: not a Vorbis stream (%d)", r);
      g_failed = true;
      return kDecodeFailed;
    }
    g_opened = true;
  }
  float** pcm = nullptr;
  int link = 0;
  // Yields at most kReadFrames frames per call, which is what g_frames holds. The sample arrays
  // belong to vorbisfile and must be used before the next call.
  long n = ov_read_float(&g_file, &pcm, kReadFrames, &link);
  // A negative result is not the end: the next call carries on after the damaged part.
  if (n < 0) {
    ENGINE_INFO("Ogg Vorbis: gap in the data (%ld)", n);
    return kDecodeAgain;
  }
  if (n == 0) {
    if (!dec_running()) return kDecodeAgain;
    return g_started ? kDecodeEnded : kDecodeFailed;
  }
  // Asked again after each read because chained streams may change their channel count, though
  // only the first rate is announced.
  vorbis_info* vi = ov_info(&g_file, -1);
  int channels = vi && vi->channels > 0 ? vi->channels : 2;
  long rate = vi && vi->rate > 0 ? vi->rate : kDefaultRate;
  if (!g_started) {
    ENGINE_INFO("Ogg Vorbis: %ld Hz, %d channels", rate, channels);
    decode_start_track(static_cast<uint32_t>(rate), 0, 0);
    g_started = true;
  }
  const float* left = pcm[0];
  // Mono plays on both sides; channels past the second are dropped.
  const float* right = channels > 1 ? pcm[1] : pcm[0];
  for (long i = 0; i < n; ++i) {
    g_frames[2 * i] = float_to_s32(left[i]);
    g_frames[2 * i + 1] = float_to_s32(right[i]);
  }
  dec_write(g_frames, static_cast<size_t>(n));
  return kDecodeAgain;
}

const DecoderOps kVorbisOps = {'o', "Ogg Vorbis", vorbis_open, vorbis_close, vorbis_decode};

}  // namespace

const DecoderOps* decoder_vorbis() {
  ENGINE_INFO("using libvorbis to decode ogg");
  return &kVorbisOps;
}
