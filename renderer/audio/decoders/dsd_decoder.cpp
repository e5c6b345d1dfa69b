/*
 * Reads a DSF or DSDIFF stream and outputs its first two channels, either packed as DoP or
 * filtered down to PCM. dsd_decode is called repeatedly: it parses the header and announces the
 * track once, then reads one step of audio per call and passes it to dsd_emit. The state lives in
 * globals, so there is one stream at a time and dsd_open has to reset it. g_remaining decides
 * where the track ends, but counts bytes per channel for DSF and bytes of all channels together
 * for DSDIFF.
 */
#include "renderer/audio/decoders/dsd_decoder.h"

#include <cstring>
#include <mutex>
#include <new>

#include "renderer/audio/decoders/dsd_to_pcm.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "shared/bytes/byte_order.h"

namespace {

constexpr uint32_t kStepBytes = 65536;      // DSDIFF bytes per step
constexpr uint32_t kFrameCapacity = 65536;  // PCM and float buffers, frames
// PCM conversion yields one frame per DSD byte of a channel, so a block may not exceed
// kFrameCapacity.
constexpr uint32_t kMaxDsfBlock = 65536;
constexpr uint64_t kDsfChunkHeader = 12;
constexpr uint32_t kDsfDsdChunkSize = 28;
// DSF chunk sizes include the 12-byte header, so this is that header plus the 40 bytes read from
// the body.
constexpr uint32_t kDsfFmtMinSize = 52;
constexpr uint32_t kDsfFmtRead = 40;
constexpr uint32_t kDopRateDivisor = 16;
constexpr uint32_t kPcmRateDivisor = 8;
constexpr uint32_t kDsdBaseRate = 44100;
// Below this no DSD stream exists, and the DoP or PCM rate would round down to nothing.
constexpr uint32_t kMinDsdRate = kDsdBaseRate * 16;

bool g_header_read = false;
bool g_announced = false;
bool g_dsdiff = false;
uint32_t g_rate = 0;
uint32_t g_channels = 0;
uint32_t g_block = 0;
bool g_lsb_first = false;
uint64_t g_remaining = 0;
// Advanced only by the header helpers, so at the start of the audio it is the offset that seeking
// needs.
uint64_t g_pos = 0;
uint64_t g_bytes_per_channel = 0;
bool g_dop = false;
Dsd2PcmState* g_left = nullptr;
Dsd2PcmState* g_right = nullptr;
uint8_t* g_read = nullptr;
float* g_float_left = nullptr;
float* g_float_right = nullptr;
int32_t* g_frames = nullptr;
DsdSeekInfo g_info;


bool read_exact(void* dst, size_t n) {
  if (!dec_read_exact(dst, n)) return false;
  g_pos += n;
  return true;
}

bool skip(uint64_t n) {
  if (n == 0) return true;
  // The size test matters where size_t is 32 bits: the cast would silently shorten a huge 64-bit
  // chunk size.
  if (n > SIZE_MAX || !dec_skip(static_cast<size_t>(n))) return false;
  g_pos += n;
  return true;
}

// Entered with the "DSD " id already consumed; the 24 bytes read here complete that 28-byte chunk.
// Chunks are then walked until the audio data, which must come after a usable format.
bool parse_dsf() {
  uint8_t d[24];
  if (!read_exact(d, sizeof d)) return false;
  uint64_t size = le64(d);
  if (size > kDsfDsdChunkSize && !skip(size - kDsfDsdChunkSize)) return false;
  bool have_format = false;
  uint8_t h[12];
  while (read_exact(h, sizeof h)) {
    uint64_t chunk = le64(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0 && chunk >= kDsfFmtMinSize) {
      uint8_t f[kDsfFmtRead];
      if (!read_exact(f, sizeof f) || !skip(chunk - kDsfFmtMinSize)) return false;
      uint32_t format_id = le32(f + 4);
      uint32_t channels = le32(f + 12);
      uint32_t rate = le32(f + 16);
      uint32_t bits = le32(f + 20);
      uint64_t samples = le64(f + 24);
      uint32_t block = le32(f + 32);
      if (format_id != 0) {
        ENGINE_WARN("DSF format %u is not DSD raw", format_id);
        return false;
      }
      // A block group must fit the read buffer; a stream can claim any channel count.
      if (channels == 0 || rate < kMinDsdRate || block < 1 || block > kMaxDsfBlock ||
          uint64_t(block) * channels > kDsdReadBufferBytes) {
        ENGINE_WARN("DSF: %u channels, %u Hz, %u-byte blocks - not playable", channels, rate, block);
        return false;
      }
      g_channels = channels;
      g_rate = rate;
      g_block = block;
      // One bit per sample, so 2822400 samples, a second at that rate, are 352800 bytes.
      g_bytes_per_channel = samples / 8;
      g_lsb_first = bits == 1;
      have_format = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_format) {
        ENGINE_WARN("DSF data before its format");
        return false;
      }
      g_info.data_offset = g_pos;
      g_info.data_size = chunk < kDsfChunkHeader + 1 ? 0 : chunk - kDsfChunkHeader;
      // Taken from the sample count instead of the chunk size, because the last block of each
      // channel is filled up with padding that must not be played.
      g_remaining = g_bytes_per_channel;
      return true;
    } else {
      if (chunk < kDsfChunkHeader || !skip(chunk - kDsfChunkHeader)) return false;
    }
  }
  return false;
}

// DSDIFF chunk sizes are big-endian and leave out the 12-byte header, unlike DSF. Rate and channel
// count have to be found in the property chunk before the sound data is accepted.
bool parse_dff() {
  uint8_t h[12];
  while (read_exact(h, sizeof h)) {
    uint64_t size = be64(h + 4);
    if (std::memcmp(h, "PROP", 4) == 0 && size >= 4) {
      uint8_t type[4];
      if (!read_exact(type, 4)) return false;
      uint64_t left = size - 4;
      if (std::memcmp(type, "SND ", 4) == 0) {
        while (left >= 12) {
          uint8_t s[12];
          if (!read_exact(s, sizeof s)) return false;
          left -= 12;
          uint64_t sub = be64(s + 4);
          // A sub-chunk claiming more than its parent holds would make left wrap below zero.
          if (sub > left) return false;
          uint8_t v[4] = {};
          uint64_t used = 0;
          if (std::memcmp(s, "FS  ", 4) == 0 && sub >= 4) {
            if (!read_exact(v, 4)) return false;
            used = 4;
            g_rate = be32(v);
          } else if (std::memcmp(s, "CHNL", 4) == 0 && sub >= 2) {
            if (!read_exact(v, 2)) return false;
            used = 2;
            g_channels = uint32_t(v[0]) << 8 | v[1];
          } else if (std::memcmp(s, "CMPR", 4) == 0 && sub >= 4) {
            if (!read_exact(v, 4)) return false;
            used = 4;
            if (std::memcmp(v, "DSD ", 4) != 0) {
              ENGINE_WARN("DSDIFF compression '%.4s' (DST) is not supported", reinterpret_cast<const char*>(v));
              return false;
            }
          }
          uint64_t rest = sub - used;
          // Odd-sized chunks are followed by a pad byte, skipped only if the parent still has room
          // for it: sub = 5 with left = 5 has none.
          if ((sub & 1) && rest + used < left) ++rest;
          if (!skip(rest)) return false;
          left -= used + rest;
        }
      }
      // Covers a property chunk of another type as well as a tail too short for a sub-chunk
      // header.
      if (!skip(left)) return false;
    } else if (std::memcmp(h, "DSD ", 4) == 0) {
      // A zero channel count is no better than none.
      if (g_rate == 0 || g_channels == 0) {
        ENGINE_WARN("DSDIFF sound data before its properties");
        return false;
      }
      if (g_rate < kMinDsdRate) {
        ENGINE_WARN("DSDIFF: %u Hz is not a DSD rate", g_rate);
        return false;
      }
      g_info.data_offset = g_pos;
      g_info.data_size = size;
      g_remaining = size;
      return true;
    } else if (std::memcmp(h, "DST ", 4) == 0) {
      ENGINE_WARN("DST-compressed DSDIFF is not supported");
      return false;
    } else {
      if (!skip(size + (size & 1))) return false;
    }
  }
  return false;
}

bool read_header() {
  uint8_t id[4];
  if (!read_exact(id, 4)) return false;
  bool ok;
  if (std::memcmp(id, "DSD ", 4) == 0) {
    g_dsdiff = false;
    ok = parse_dsf();
  } else if (std::memcmp(id, "FRM8", 4) == 0) {
    uint8_t form[12];
    if (!read_exact(form, sizeof form)) return false;
    if (std::memcmp(form + 8, "DSD ", 4) != 0) {
      ENGINE_WARN("not a DSDIFF file");
      return false;
    }
    g_dsdiff = true;
    ok = parse_dff();
  } else {
    ENGINE_WARN("not a DSF or DSDIFF file");
    return false;
  }
  if (!ok) return false;
  // Set only after a full parse. dsd_open clears the structure, so a stream whose header failed
  // stays invalid for seeking.
  g_info.valid = 1;
  g_info.dsdiff = g_dsdiff;
  g_info.bytes_per_channel = g_bytes_per_channel;
  g_info.rate = g_rate;
  g_info.channels = g_channels;
  g_info.block_size = g_block;
  g_info.lsb_first = g_lsb_first;
  ENGINE_INFO("%s: DSD%u (%u Hz), %u channels, audio at byte %llu (%llu bytes)", g_dsdiff ? "DSDIFF" : "DSF",
              g_rate / kDsdBaseRate, g_rate, g_channels, static_cast<unsigned long long>(g_info.data_offset),
              static_cast<unsigned long long>(g_info.data_size));
  return true;
}

// Chooses DoP or PCM for the whole track and starts it at the matching rate. For DSD64, 2822400
// Hz, that is 176400 Hz as DoP or 352800 Hz as PCM.
void announce() {
  bool dop_enabled;
  uint32_t highest;
  {
    // The sink settings are copied under the lock, which is released before decode_start_track is
    // called.
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    dop_enabled = g_sink.dop_enabled;
    highest = g_sink.supported_rates[0];
  }
  // A highest rate of 0 is taken as no known limit.
  bool fits = highest == 0 || g_rate / kDopRateDivisor <= highest;
  if (dop_enabled && fits) {
    g_dop = true;
    ENGINE_INFO("DSD%u as DoP at %u Hz", g_rate / kDsdBaseRate, g_rate / kDopRateDivisor);
    decode_start_track(g_rate / kDopRateDivisor, 0, 1);
  } else {
    g_dop = false;
    if (dop_enabled) ENGINE_INFO("DSD rate too high for the device as DoP - converting to PCM");
    ENGINE_INFO("DSD%u converted to PCM", g_rate / kDsdBaseRate);
    // The filters keep history between calls, so the previous track's must be cleared before this
    // one is converted.
    dsd2pcm_reset(g_left);
    dsd2pcm_reset(g_right);
    decode_start_track(g_rate / kPcmRateDivisor, 0, 0);
  }
  g_announced = true;
}

// count DSD bytes per channel, byte k of a channel at k * stride.
bool dsd_emit(const uint8_t* left, const uint8_t* right, uint32_t count, uint32_t stride) {
  if (g_dop) {
    // A DoP frame carries 16 DSD bits per channel. An odd last byte is dropped, and a single byte
    // yields no frame but still counts as success.
    uint32_t frames = count / 2;
    if (frames == 0) return true;
    auto byte = [&](const uint8_t* p, uint32_t k) {
      uint8_t b = p[size_t(k) * stride];
      return uint32_t(g_lsb_first ? dsd_bit_reverse(b) : b);
    };
    for (uint32_t i = 0; i < frames; ++i) {
      // The two bytes go into bits 23 to 8, earlier one first: 0x69 and 0x96 become 0x00699600.
      // The top byte, where a left-justified 24-bit DoP sample has its marker, stays zero.
      g_frames[2 * i] = int32_t(byte(left, 2 * i) << 16 | byte(left, 2 * i + 1) << 8);
      g_frames[2 * i + 1] = int32_t(byte(right, 2 * i) << 16 | byte(right, 2 * i + 1) << 8);
    }
    return dec_write(g_frames, frames);
  }
  // Eight DSD bits become one float, so count bytes give count frames, at an eighth of the DSD
  // rate.
  dsd2pcm_translate(g_left, count, left, stride, g_lsb_first, g_float_left, 1);
  dsd2pcm_translate(g_right, count, right, stride, g_lsb_first, g_float_right, 1);
  for (uint32_t i = 0; i < count; ++i) {
    g_frames[2 * i] = float_to_s32(g_float_left[i]);
    g_frames[2 * i + 1] = float_to_s32(g_float_right[i]);
  }
  return dec_write(g_frames, count);
}

int32_t step_dsdiff() {
  uint32_t ch = g_channels;
  // Steps hold whole frames: six channels give 65532 bytes. A DSDIFF channel count fits in 16
  // bits, so at least one frame always fits.
  uint64_t n = kStepBytes - kStepBytes % ch;
  if (n > g_remaining) n = g_remaining - g_remaining % ch;
  if (n < ch) return kDecodeEnded;
  size_t got = 0;
  bool ended = false;
  while (got < n) {
    size_t r = dec_read(g_read + got, static_cast<size_t>(n - got), &ended);
    if (r == 0) break;
    got += r;
  }
  uint32_t frames = static_cast<uint32_t>(got / ch);
  // Channels are interleaved byte by byte, so the right one starts a byte later and the stride is
  // the channel count. Mono plays the same bytes on both sides.
  if (frames > 0 && !dsd_emit(g_read, ch > 1 ? g_read + 1 : g_read, frames, ch)) return kDecodeAgain;
  uint64_t whole = uint64_t(frames) * ch;
  g_remaining -= whole;
  // A partial frame left over at a stop is dropped: the restart begins on a whole frame.
  if (whole < n) return ended ? kDecodeEnded : kDecodeAgain;
  return g_remaining == 0 ? kDecodeEnded : kDecodeAgain;
}

// Reads one block per channel, stored one after the other, so the stride is 1 and the right
// channel starts g_block bytes in.
int32_t step_dsf() {
  size_t group = size_t(g_block) * g_channels;
  size_t got = 0;
  bool ended = false;
  while (got < group) {
    size_t r = dec_read(g_read + got, group - got, &ended);
    if (r == 0) break;
    got += r;
  }
  const uint8_t* right = g_channels > 1 ? g_read + g_block : g_read;
  if (got == group) {
    // Leaves out the padding of the last group: with 4096-byte blocks and 1000 bytes remaining,
    // 1000 are played.
    uint32_t frames = static_cast<uint32_t>(g_remaining < g_block ? g_remaining : g_block);
    if (!dsd_emit(g_read, right, frames, 1)) return kDecodeAgain;
    g_remaining -= frames;
    return g_remaining == 0 ? kDecodeEnded : kDecodeAgain;
  }
  if (!ended) return kDecodeAgain;
  // A short last group: only bytes present in every channel's block can play.
  uint64_t frames = got / g_channels;
  // The right block comes after the whole left one. In stereo with 4096-byte blocks, 5000 bytes
  // received include only 904 of the right channel; an even split would give 2500 and play stale
  // buffer contents.
  if (g_channels > 1 && got < size_t(g_block) * 2) frames = got > g_block ? got - g_block : 0;
  if (frames > g_remaining) frames = g_remaining;
  if (frames > 0) dsd_emit(g_read, right, static_cast<uint32_t>(frames), 1);
  return kDecodeEnded;
}

// Buffers are allocated on first use and kept for later tracks. A failed allocation leaves a null
// pointer, which dsd_decode reports as a failure and the next open tries again.
void dsd_open(const DecoderParams*, const DecoderOps*) {
  if (!g_left) g_left = dsd2pcm_new();
  if (!g_right) g_right = dsd2pcm_new();
  if (!g_read) g_read = new (std::nothrow) uint8_t[kDsdReadBufferBytes];
  if (!g_float_left) g_float_left = new (std::nothrow) float[kFrameCapacity];
  if (!g_float_right) g_float_right = new (std::nothrow) float[kFrameCapacity];
  if (!g_frames) g_frames = new (std::nothrow) int32_t[kFrameCapacity * 2];
  std::memset(&g_info, 0, sizeof g_info);
  g_header_read = false;
  g_announced = false;
  g_rate = g_channels = g_block = 0;
  g_lsb_first = false;
  g_remaining = 0;
  g_pos = 0;
  g_bytes_per_channel = 0;
}

// Nothing is released here, because the next dsd_open reuses the buffers and filters.
void dsd_close() {}

int32_t dsd_decode() {
  if (!g_left || !g_right || !g_read || !g_float_left || !g_float_right || !g_frames) return kDecodeFailed;
  if (!g_header_read) {
    // A header that can't be read counts as a failure only while dec_running() is true, so a stop
    // during the read isn't taken for a bad file.
    if (!read_header()) return dec_running() ? kDecodeFailed : kDecodeAgain;
    g_header_read = true;
  }
  if (!g_announced) announce();
  // Reached after the announcement, so a stream with a valid header but no audio still starts a
  // track before it ends.
  if (g_remaining == 0) return kDecodeEnded;
  return g_dsdiff ? step_dsdiff() : step_dsf();
}

const DecoderOps kDsdOps = {'d', "DSD", dsd_open, dsd_close, dsd_decode};

}  // namespace

const DsdSeekInfo& dsd_seek_info() { return g_info; }

const DecoderOps* decoder_dsd() {
  // Done when the module is looked up, ahead of any conversion through its operations.
  dsd2pcm_init_tables();
  ENGINE_INFO("using our own decoder for dsf,dff (DoP, or PCM via dsd2pcm)");
  return &kDsdOps;
}
