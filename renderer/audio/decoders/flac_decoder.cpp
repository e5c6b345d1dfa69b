/*
 * Turns a FLAC or Ogg FLAC stream into left-justified 32-bit stereo frames for the decoder stage.
 * flac_open only prepares state; the first flac_decode starts libFLAC, and each call then
 * processes one metadata block or audio frame. libFLAC pulls its input through flac_read_cb and
 * hands blocks to flac_write_cb, which interleaves them straight into the output buffer or,
 * without room there, by way of g_frames. metadata_cb gathers stream facts and seek points in
 * g_info, which flac_seek_info exposes. All state is global, so one stream is decoded at a time.
 */
#include "renderer/audio/decoders/flac_decoder.h"

#include <FLAC/stream_decoder.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <vector>

#include "platform/cpu/cpu_placement.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"

namespace {

// 512 KiB: the largest block a FLAC frame can carry, as stereo 32-bit frames.
constexpr uint32_t kFrameBufferFrames = 65536;

FLAC__StreamDecoder* g_decoder = nullptr;
int32_t* g_frames = nullptr;  // kept for the life of the process
// Chosen in flac_open and read when flac_decode starts libFLAC, because the container decides
// which init function is called.
bool g_ogg = false;
bool g_initialised = false;
bool g_started = false;  // a frame was announced
// Set when an allocation or the libFLAC start fails; flac_decode then keeps returning
// kDecodeFailed until the next flac_open.
bool g_failed = false;
uint64_t g_header_bytes = 0;
FlacSeekInfo g_info;

// Zero bytes has two meanings here. With the end flag set it is the normal end of the stream;
// without it the stage gave nothing, and the abort makes libFLAC return so flac_decode can check
// dec_running.
FLAC__StreamDecoderReadStatus flac_read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           size_t* bytes, void*) {
  bool ended = false;
  size_t n = dec_read(buffer, *bytes, &ended);
  *bytes = n;
  if (n > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  if (ended) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

struct Block {
  const FLAC__int32* left;
  const FLAC__int32* right;
  // Left shift that moves a sample's top bit to bit 31: 8 for 24-bit audio, so 0x123456 becomes
  // 0x12345600, and 16 for 16-bit audio.
  uint32_t shift;
  // Into Buffer2 the stores bypass the caches, as every write there, so a long decode
  // does not push the render thread's data out of them; into the frame buffer, which the
  // resampler or the copy into Buffer2 reads at once, they stay in them.
  bool stream;
};

// The shift is done on the unsigned value so that a negative sample keeps its bit pattern without
// a signed shift.
int32_t justified(FLAC__int32 sample, uint32_t shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(sample) << shift);
}

#if defined(__x86_64__)
constexpr uintptr_t kPageBytes = 4096;

// Eight frames a step; the frames before the first 32-byte boundary go one by one.
// Returns the frames written.
__attribute__((target("avx2"))) size_t interleave_avx2(int32_t* out, size_t count, const Block& b) {
  size_t i = 0;
  // The streaming stores below fault on an address that is not 32-byte aligned. A frame is 8
  // bytes, so an 8-byte aligned destination needs at most three single frames.
  for (; i < count && (reinterpret_cast<uintptr_t>(out + 2 * i) & 31); ++i) {
    out[2 * i] = justified(b.left[i], b.shift);
    out[2 * i + 1] = justified(b.right[i], b.shift);
  }
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(b.shift));
  for (; i + 8 <= count; i += 8) {
    // Buffer2 is far larger than the TLB reaches: touched two pages ahead, a page's
    // translation is ready when the stores arrive instead of stalling them at its start.
    if (b.stream && (reinterpret_cast<uintptr_t>(out + 2 * i) & (kPageBytes - 1)) == 0)
      _mm_prefetch(reinterpret_cast<const char*>(out + 2 * i) + 2 * kPageBytes, _MM_HINT_T2);
    const __m256i l = _mm256_sll_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.left + i)), shift);
    const __m256i r = _mm256_sll_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.right + i)), shift);
    // Within each 128-bit lane: frames 0-1 and 4-5 in lo, 2-3 and 6-7 in hi.
    const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
    // The unpacks work within lanes, so the halves are regrouped: 0x20 joins the two low lanes
    // into frames 0-3, 0x31 the two high lanes into frames 4-7.
    const __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20), second = _mm256_permute2x128_si256(lo, hi, 0x31);
    if (b.stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 2 * i), first);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 2 * i + 8), second);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), first);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 8), second);
    }
  }
  // Streaming stores are weakly ordered. The fence makes them visible before any later store, such
  // as one that tells another thread the frames are there.
  if (b.stream) _mm_sfence();
  return i;
}
#endif

#ifdef __SSE2__
// Four frames a step; one frame first when the destination is 8 but not 16 bytes aligned.
size_t interleave_sse2(int32_t* out, size_t count, const Block& b) {
  size_t i = 0;
  // One frame is 8 bytes, enough to reach the 16-byte boundary that _mm_stream_si128 requires. It
  // is written without a look at count, so the caller must pass at least one frame.
  if (reinterpret_cast<uintptr_t>(out) & 15) {
    out[0] = justified(b.left[0], b.shift);
    out[1] = justified(b.right[0], b.shift);
    i = 1;
  }
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(b.shift));
  for (; i + 4 <= count; i += 4) {
    const __m128i l = _mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.left + i)), shift);
    const __m128i r = _mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.right + i)), shift);
    if (b.stream) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(l, r));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(l, r));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(l, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(l, r));
    }
  }
  if (b.stream) _mm_sfence();
  return i;
}
#endif

// Left-justified and interleaved.
void interleave(int32_t* out, size_t count, const void* context) {
  const Block& b = *static_cast<const Block*>(context);
  size_t i = 0;
#if defined(__x86_64__)
  // From 16 frames on, the AVX2 path has at least 13 left after aligning an 8-byte aligned
  // destination, so it returns a nonzero count and the SSE2 path is passed over. The scalar loop
  // finishes the tail of either.
  if (count >= 16 && platform::cpu_has_avx2()) i = interleave_avx2(out, count, b);
#endif
#ifdef __SSE2__
  if (i == 0 && count >= 8) i = interleave_sse2(out, count, b);
#endif
  for (; i < count; ++i) {
    out[2 * i] = justified(b.left[i], b.shift);
    out[2 * i + 1] = justified(b.right[i], b.shift);
  }
}

FLAC__StreamDecoderWriteStatus flac_write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const channel[], void*) {
  uint32_t count = frame->header.blocksize;
  // g_frames holds kFrameBufferFrames stereo frames, so a larger block must be refused before the
  // fallback path could write past it.
  if (count > kFrameBufferFrames) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  uint32_t bits = frame->header.bits_per_sample;
  // Mono uses its one channel for both sides, and of more than two channels the first two are
  // taken. At 32 bits the shift is 0.
  Block block{channel[0], frame->header.channels > 1 ? channel[1] : channel[0], bits >= 32 ? 0 : 32 - bits, true};
  // The track is announced from the first decoded frame's own header, before any of its samples
  // are written.
  if (!g_started) {
    decode_start_track(frame->header.sample_rate, bits, 0);
    g_started = true;
  }
  // The stage calls interleave on its own memory when the block fits. A stopped stage aborts
  // libFLAC, which flac_decode recognises by dec_running; no room falls through to the copy below.
  switch (dec_write_in_place(count, interleave, &block)) {
    case kInPlaceWritten:
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    case kInPlaceStopped:
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    case kInPlaceNoRoom:
      break;
  }
  block.stream = false;
  interleave(g_frames, count, &block);
  return dec_write(g_frames, count) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                    : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void*) {
  // Each metadata block has a 4-byte header that length leaves out. A stream with just the 34-byte
  // STREAMINFO gives 4 + 34 + 4 = 42, the offset of its first audio frame.
  g_header_bytes += block->length + 4;
  g_info.header_bytes = g_header_bytes;
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    const FLAC__StreamMetadata_StreamInfo& si = block->data.stream_info;
    g_info.have_streaminfo = 1;
    g_info.sample_rate = si.sample_rate;
    g_info.channels = si.channels;
    g_info.bits_per_sample = si.bits_per_sample;
    g_info.total_samples = si.total_samples;
    g_info.min_block_size = si.min_blocksize;
    g_info.max_block_size = si.max_blocksize;
    g_info.min_frame_size = si.min_framesize;
    g_info.max_frame_size = si.max_framesize;
    std::memcpy(g_info.md5, si.md5sum, sizeof g_info.md5);
    ENGINE_INFO("FLAC: %u Hz, %u bits, %u channels, %llu samples", si.sample_rate,
                    si.bits_per_sample, si.channels,
                    static_cast<unsigned long long>(si.total_samples));
  } else if (block->type == FLAC__METADATA_TYPE_SEEKTABLE) {
    const FLAC__StreamMetadata_SeekTable& st = block->data.seek_table;
    // libFLAC's points are copied into our own layout, which drops their frame sample counts,
    // before flac_keep_seek_points thins them out.
    std::vector<FlacSeekPoint> points(st.num_points);
    for (uint32_t i = 0; i < st.num_points; ++i)
      points[i] = {st.points[i].sample_number, st.points[i].stream_offset};
    uint32_t kept = flac_keep_seek_points(points.data(), st.num_points, &g_info);
    ENGINE_INFO("FLAC: seek table, %u points", kept);
  }
}

void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
  // libFLAC looks for the next frame by itself.
  ENGINE_INFO("FLAC: %s", FLAC__StreamDecoderErrorStatusString[status]);
}

void flac_open(const DecoderParams* params, const DecoderOps*) {
  if (!g_decoder) {
    g_decoder = FLAC__stream_decoder_new();
  } else if (g_initialised) {
    // A decoder in use must be finished before it can be initialised again; the object itself is
    // reused for the next track.
    FLAC__stream_decoder_finish(g_decoder);
  }
  if (!g_frames) g_frames = new (std::nothrow) int32_t[kFrameBufferFrames * 2];
  g_ogg = params && params->ogg_flac;
  g_initialised = false;
  g_started = false;
  // A failed allocation is not reported here but by the next flac_decode.
  g_failed = !g_decoder || !g_frames;
  std::memset(&g_info, 0, sizeof g_info);
}

// g_frames and g_info outlive the close, so the seek data can still be read. A new flac_open must
// come before the next flac_decode, because the decoder is gone.
void flac_close() {
  if (g_decoder) {
    if (g_initialised) FLAC__stream_decoder_finish(g_decoder);
    FLAC__stream_decoder_delete(g_decoder);
    g_decoder = nullptr;
  }
  g_initialised = false;
}

int32_t flac_decode() {
  if (g_failed) return kDecodeFailed;
  if (!g_initialised) {
    // By default libFLAC reports just STREAMINFO. Without this the seek table would not arrive and
    // g_header_bytes would miss the other blocks. Finishing a decoder resets the setting, so it is
    // made before each init.
    FLAC__stream_decoder_set_metadata_respond_all(g_decoder);
    g_header_bytes = 4;
    FLAC__StreamDecoderInitStatus st =
        g_ogg ? FLAC__stream_decoder_init_ogg_stream(g_decoder, flac_read_cb, nullptr, nullptr, nullptr,
                                                     nullptr, flac_write_cb, metadata_cb, error_cb, nullptr)
              : FLAC__stream_decoder_init_stream(g_decoder, flac_read_cb, nullptr, nullptr, nullptr,
                                                 nullptr, flac_write_cb, metadata_cb, error_cb, nullptr);
    if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      ENGINE_WARN("FLAC: could not start the decoder: %s", FLAC__StreamDecoderInitStatusString[st]);
      g_failed = true;
      return kDecodeFailed;
    }
    g_initialised = true;
  }
  // A failure while the stage is stopping comes from the aborted callbacks, not from the stream,
  // so it is not reported as a decode error. Other failures are judged by the decoder state below.
  if (!FLAC__stream_decoder_process_single(g_decoder) && !dec_running()) return kDecodeAgain;
  FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(g_decoder);
  switch (state) {
    case FLAC__STREAM_DECODER_END_OF_STREAM:
      // Reaching the end without one decoded frame means there was no audio, which counts as a
      // failure.
      return g_started ? kDecodeEnded : kDecodeFailed;
    case FLAC__STREAM_DECODER_ABORTED:
      return dec_running() ? kDecodeFailed : kDecodeAgain;
    case FLAC__STREAM_DECODER_OGG_ERROR:
    case FLAC__STREAM_DECODER_SEEK_ERROR:
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
    case FLAC__STREAM_DECODER_UNINITIALIZED:
      ENGINE_WARN("FLAC: decoder stopped: %s", FLAC__StreamDecoderStateString[state]);
      return kDecodeFailed;
    default:
      return kDecodeAgain;
  }
}

const DecoderOps kFlacOps = {'f', "FLAC", flac_open, flac_close, flac_decode};

}  // namespace

uint32_t flac_keep_seek_points(const FlacSeekPoint* points, uint32_t count, FlacSeekInfo* info) {
  uint32_t real = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (points[i].sample != kFlacPlaceholderPoint) ++real;
  // Rounds up so the kept points span the whole table: 3000 real points give (3000 + 1023) / 1024
  // = 3, which keeps points 0, 3, 6 and so on, 1000 in all.
  uint32_t step = real <= kFlacMaxSeekPoints ? 1 : (real + kFlacMaxSeekPoints - 1) / kFlacMaxSeekPoints;
  uint32_t seen = 0, kept = 0;
  for (uint32_t i = 0; i < count && kept < kFlacMaxSeekPoints; ++i) {
    if (points[i].sample == kFlacPlaceholderPoint) continue;
    // seen counts real points only, so placeholders between them do not disturb the spacing.
    if (seen++ % step == 0) info->seek_points[kept++] = points[i];
  }
  info->seek_point_count = kept;
  return kept;
}

const FlacSeekInfo& flac_seek_info() { return g_info; }

const DecoderOps* decoder_flac() {
  ENGINE_INFO("using libFLAC to decode flc,ogf");
  return &kFlacOps;
}
