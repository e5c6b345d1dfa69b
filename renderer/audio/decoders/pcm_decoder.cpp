/*
 * Turns WAV, AIFF and headerless PCM bytes from the decoder stage into interleaved stereo frames
 * of 32-bit samples. Opening resets the file-wide state and takes the caller's format as a
 * default; the first decode step then walks the header, which replaces that format if it finds a
 * container. Each later step reads a chunk, converts its whole frames, writes them and carries a
 * partial frame over to the next step. All state is in globals, so one PCM stream can be decoded
 * at a time.
 */
#include "renderer/audio/decoders/pcm_decoder.h"

#include <cstring>
#include <new>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "shared/bytes/byte_order.h"

namespace {

constexpr uint32_t kChunkBytes = 65536;
constexpr uint32_t kOutputFrames = 16384;
// The widest frame played: 64 channels of 32-bit samples.
constexpr uint32_t kMaxFrameBytes = 256;
// Stands for an unknown data length. The countdown leaves it untouched, so such a stream plays
// until the stage reports its end.
constexpr uint64_t kUnbounded = UINT64_MAX;
constexpr uint32_t kWavFmtRead = 40;
constexpr uint32_t kWavFmtMin = 16;
// Enough to cover the two bytes at offset 24, where the extensible layout keeps the real format
// code.
constexpr uint32_t kWavExtensibleMin = 26;
constexpr uint32_t kAiffCommRead = 26;
constexpr uint32_t kAiffCommMin = 18;
constexpr uint32_t kAifcTypeMin = 22;
constexpr uint32_t kDs64Min = 16;  // RIFF size and data size, 64 bits each
constexpr uint16_t kWavPcm = 1;
constexpr uint16_t kWavFloat = 3;
constexpr uint16_t kWavExtensible = 0xFFFE;

bool g_header_done = false;
bool g_started = false;
uint32_t g_rate = 0;
uint32_t g_bytes = 0;  // per sample
uint32_t g_channels = 0;
uint32_t g_bits = 0;
bool g_big = false;
bool g_float = false;
uint64_t g_remaining = kUnbounded;
uint64_t g_offset = 0;  // stream bytes consumed by the header walk
uint8_t* g_work = nullptr;    // chunk plus a leftover frame
uint32_t g_leftover = 0;      // bytes at the start of g_work
int32_t* g_out = nullptr;
PcmSeekInfo g_info;


bool read_exact(void* dst, size_t n) {
  if (!dec_read_exact(dst, n)) return false;
  g_offset += n;
  return true;
}

bool skip(uint64_t n) {
  // dec_skip takes a size_t; a 32-bit chunk size always fits.
  if (n && !dec_skip(static_cast<size_t>(n))) return false;
  g_offset += n;
  return true;
}

// Reads the first `cap` bytes of a chunk's payload (all of it when shorter) and skips the
// rest with its pad byte; 0 when the chunk holds fewer than `min` or a read fails.
uint32_t read_chunk_start(uint8_t* out, uint32_t cap, uint32_t min, uint32_t size, uint64_t padded) {
  const uint32_t n = size < cap ? size : cap;
  // n never exceeds padded, so the subtraction cannot wrap. A 41-byte chunk with a 40-byte cap is
  // padded to 42 and skips 2.
  if (n < min || !read_exact(out, n) || !skip(padded - n)) return 0;
  return n;
}

// rf64: an RF64/BW64 file, whose "ds64" chunk carries the 64-bit data size.
bool parse_wav(bool rf64) {
  bool have_fmt = false;
  uint64_t ds64_data_size = 0;
  uint8_t h[8];
  while (read_exact(h, 8)) {
    uint32_t size = le32(h + 4);
    // Chunks are padded to an even length. The sum is made in 64 bits because 0xFFFFFFFF plus its
    // pad byte would wrap to 0 in 32.
    uint64_t padded = uint64_t(size) + (size & 1);
    // A ds64 chunk that is too short falls through to the plain skip. The 64-bit size then stays
    // 0, which the data chunk treats as unknown.
    if (rf64 && std::memcmp(h, "ds64", 4) == 0 && size >= kDs64Min) {
      uint8_t d[kDs64Min];
      if (!read_chunk_start(d, kDs64Min, kDs64Min, size, padded)) return false;
      ds64_data_size = uint64_t(le32(d + 8)) | uint64_t(le32(d + 12)) << 32;
    } else if (std::memcmp(h, "fmt ", 4) == 0) {
      uint8_t f[kWavFmtRead] = {};
      const uint32_t n = read_chunk_start(f, kWavFmtRead, kWavFmtMin, size, padded);
      if (n == 0) return false;
      uint32_t format = le16(f);
      uint32_t channels = le16(f + 2);
      uint32_t rate = le32(f + 4);
      uint32_t align = le16(f + 12);
      uint32_t bits = le16(f + 14);
      if (format == kWavExtensible) {
        if (n < kWavExtensibleMin) return false;
        uint32_t valid = le16(f + 18);
        // Narrows only the announced width. With align 8, 2 channels and 24 valid bits, each
        // sample still spans 4 bytes.
        if (valid != 0 && valid < bits) bits = valid;
        format = le16(f + 24);
      }
      if ((format != kWavPcm && format != kWavFloat) || channels == 0 || rate == 0 || align == 0) {
        ENGINE_WARN("WAV format %u (%u channels, %u Hz) is not plain PCM", format, channels, rate);
        return false;
      }
      // The width announced to the output never exceeds the container the samples are in.
      const uint32_t bytes = align / channels;
      if (bits > bytes * 8) {
        ENGINE_WARN("WAV: %u bits do not fit %u-byte samples", bits, bytes);
        return false;
      }
      g_rate = rate;
      g_channels = channels;
      g_bits = bits ? bits : bytes * 8;
      g_bytes = bytes;
      g_big = false;
      g_float = format == kWavFloat;
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_fmt) {
        ENGINE_WARN("WAV data before its format");
        return false;
      }
      // g_offset now points just past the data chunk's own header. For a file with a 16-byte
      // format chunk and nothing else before the data, that is 12 + 8 + 16 + 8 = 44.
      g_info.data_offset = g_offset;
      uint64_t data = rf64 && size == 0xFFFFFFFFu ? ds64_data_size : size;
      // Both values are taken as a length that was not filled in, so playback runs to the end of
      // the stream.
      bool unknown = data == 0 || data == 0xFFFFFFFFu;
      g_info.data_size = unknown ? 0 : data;
      g_remaining = unknown ? kUnbounded : data;
      return true;
    } else if (!skip(padded)) {
      return false;
    }
  }
  return false;
}

bool parse_aiff(bool aifc) {
  bool have_comm = false;
  uint8_t h[8];
  while (read_exact(h, 8)) {
    uint32_t size = be32(h + 4);
    uint64_t padded = uint64_t(size) + (size & 1);
    if (std::memcmp(h, "COMM", 4) == 0) {
      uint8_t c[kAiffCommRead] = {};
      const uint32_t n = read_chunk_start(c, kAiffCommRead, kAiffCommMin, size, padded);
      if (n == 0) return false;
      uint32_t channels = be16(c);
      uint32_t bits = be16(c + 6);
      uint32_t rate = aiff_rate_from_extended(c + 8);
      bool big = true, is_float = false;
      // Without a compression type to read, the samples count as big-endian integers, as in plain
      // AIFF.
      if (aifc && n >= kAifcTypeMin) {
        const char* t = reinterpret_cast<const char*>(c + 18);
        if (std::memcmp(t, "NONE", 4) == 0 || std::memcmp(t, "twos", 4) == 0) {
        } else if (std::memcmp(t, "sowt", 4) == 0) {
          big = false;
        } else if (std::memcmp(t, "fl32", 4) == 0 || std::memcmp(t, "FL32", 4) == 0) {
          is_float = true;
        } else {
          ENGINE_WARN("AIFC compression '%.4s' is not supported", t);
          return false;
        }
      }
      if (channels == 0 || rate == 0 || bits == 0) return false;
      g_channels = channels;
      g_rate = rate;
      g_bits = bits;
      // Rounds up to whole bytes: 12 bits take 2 bytes, 20 bits take 3.
      g_bytes = (bits + 7) / 8;
      g_big = big;
      g_float = is_float;
      have_comm = true;
    } else if (std::memcmp(h, "SSND", 4) == 0) {
      if (!have_comm) {
        ENGINE_WARN("AIFF sound data before its format");
        return false;
      }
      uint8_t s[8];
      if (!read_exact(s, 8)) return false;
      uint32_t offset = be32(s);
      if (!skip(offset)) return false;
      g_info.data_offset = g_offset;
      // The chunk size also counts the 8 bytes just read and the skipped offset. Size 1008 with
      // offset 0 leaves 1000 bytes of samples; a size that leaves none means the length is
      // unknown.
      uint64_t used = uint64_t(offset) + 8;
      g_info.data_size = size > used ? size - used : 0;
      g_remaining = size > used ? g_info.data_size : kUnbounded;
      return true;
    } else if (!skip(padded)) {
      return false;
    }
  }
  return false;
}

bool read_header() {
  g_offset = 0;
  uint8_t h[12] = {};
  size_t got = 0;
  bool ended = false;
  // One read may return fewer bytes than asked for, so this gathers all 12. A shorter stream
  // leaves zeros in h, matches no container and is played as raw samples.
  while (got < sizeof h && !ended) {
    size_t n = dec_read(h + got, sizeof h - got, &ended);
    if (n == 0 && !ended) return false;  // the stage is stopping
    got += n;
  }
  bool ok;
  bool rf64 = std::memcmp(h, "RF64", 4) == 0 || std::memcmp(h, "BW64", 4) == 0;
  if (got == 12 && (rf64 || std::memcmp(h, "RIFF", 4) == 0) && std::memcmp(h + 8, "WAVE", 4) == 0) {
    g_offset = 12;
    ok = parse_wav(rf64);
  } else if (got == 12 && std::memcmp(h, "FORM", 4) == 0 &&
             (std::memcmp(h + 8, "AIFF", 4) == 0 || std::memcmp(h + 8, "AIFC", 4) == 0)) {
    g_offset = 12;
    ok = parse_aiff(h[11] == 'C');
  } else {
    // Raw PCM: what came is already sample data.
    std::memcpy(g_work, h, got);
    // These bytes have already left the stream, so they become the start of the first chunk.
    // g_info.valid stays 0 and the format chosen by pcm_open holds.
    g_leftover = static_cast<uint32_t>(got);
    return true;
  }
  if (!ok) return false;
  g_info.valid = 1;
  g_info.rate = static_cast<int32_t>(g_rate);
  g_info.bytes_per_sample = static_cast<int32_t>(g_bytes);
  g_info.channels = static_cast<int32_t>(g_channels);
  g_info.big_endian = g_big;
  g_info.is_float = g_float;
  ENGINE_INFO("%s: %u Hz, %u bits, %u channels, data at byte %llu (%llu bytes)", g_big ? "AIFF" : "WAV",
              g_rate, g_bits, g_channels, static_cast<unsigned long long>(g_info.data_offset),
              static_cast<unsigned long long>(g_info.data_size));
  return true;
}

// The common stereo layouts without a call per sample.
bool convert_direct(const uint8_t* in, uint32_t frames, int32_t* out) {
  // On false nothing has been written, and the caller converts the chunk sample by sample instead.
  if (g_channels != 2 || g_float) return false;
  uint32_t n = frames * 2;
  if (g_bytes == 2 && g_big) {
    for (uint32_t i = 0; i < n; ++i, in += 2) out[i] = int32_t(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16);
  } else if (g_bytes == 2) {
    for (uint32_t i = 0; i < n; ++i, in += 2) out[i] = int32_t(uint32_t(in[1]) << 24 | uint32_t(in[0]) << 16);
  } else if (g_bytes == 3 && g_big) {
    for (uint32_t i = 0; i < n; ++i, in += 3)
      out[i] = int32_t(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8);
  } else if (g_bytes == 3) {
    for (uint32_t i = 0; i < n; ++i, in += 3)
      out[i] = int32_t(uint32_t(in[2]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[0]) << 8);
  } else if (g_bytes == 4 && !g_big) {
    // Copying gives the right values only because the host is little-endian like the samples.
    std::memcpy(out, in, size_t(n) * 4);
  } else {
    return false;
  }
  return true;
}

void pcm_open(const DecoderParams* p, const DecoderOps*) {
  // The buffers are allocated once and reused by later tracks. A failed allocation leaves a null
  // pointer, which pcm_decode reports as a failure.
  if (!g_work) g_work = new (std::nothrow) uint8_t[kChunkBytes + kMaxFrameBytes];
  if (!g_out) g_out = new (std::nothrow) int32_t[kOutputFrames * 2];
  std::memset(&g_info, 0, sizeof g_info);
  g_header_done = false;
  g_started = false;
  g_bytes = p && p->bytes_per_sample >= 1 && p->bytes_per_sample <= 4 ? p->bytes_per_sample : 2;
  g_channels = p && p->channels >= 1 && p->channels <= 8 ? p->channels : 2;
  g_rate = p && p->sample_rate ? p->sample_rate : 44100;
  g_bits = g_bytes * 8;
  g_big = p && p->big_endian;
  g_float = p && p->float_samples && g_bytes == 4;
  g_remaining = kUnbounded;
  g_offset = 0;
  g_leftover = 0;
}

// Keeps both buffers for the next pcm_open and leaves g_info readable.
void pcm_close() {}

int32_t pcm_decode() {
  if (!g_work || !g_out) return kDecodeFailed;
  if (!g_header_done) {
    // The header read also fails when the stage is stopping, which says nothing about the stream,
    // so dec_running decides which result to give.
    if (!read_header()) return dec_running() ? kDecodeFailed : kDecodeAgain;
    g_header_done = true;
  }
  uint32_t block = g_bytes * g_channels;
  // A WAV header can get here with zero bytes per sample, if align is smaller than the channel
  // count and the bit field is 0. AIFF widths above 32 bits are also turned away here.
  if (block == 0 || g_bytes > 4) return kDecodeFailed;
  if (block > kMaxFrameBytes) {
    ENGINE_WARN("PCM: %u channels of %u bytes are more than can be played", g_channels, g_bytes);
    return kDecodeFailed;
  }
  // Reached when the final write was refused: that step returned kDecodeAgain although no data was
  // left.
  if (g_remaining == 0) return kDecodeEnded;
  // Whole frames only: 24-bit stereo has 6-byte frames, so 65536 becomes 65532, or 10922 frames.
  // Narrow frames are then limited by g_out: 8-bit mono drops to 16384 bytes.
  uint32_t chunk = kChunkBytes - kChunkBytes % block;
  if (chunk > kOutputFrames * block) chunk = kOutputFrames * block;
  uint32_t have = g_leftover;
  bool ended = false;
  // Bytes still to read in this step: the chunk, less the leftover, within the data.
  uint64_t want = chunk > have ? chunk - have : 0;
  if (g_remaining != kUnbounded && want > g_remaining) want = g_remaining;
  uint64_t taken = 0;
  while (taken < want && !ended) {
    size_t n = dec_read(g_work + have, static_cast<size_t>(want - taken), &ended);
    if (n == 0 && !ended) {
      // What was read so far stays in g_work, so after an interrupted step the leftover can be
      // many frames, not just part of one.
      g_leftover = have;
      if (g_remaining != kUnbounded) g_remaining -= taken;
      return kDecodeAgain;
    }
    have += static_cast<uint32_t>(n);
    taken += n;
  }
  if (g_remaining != kUnbounded) g_remaining -= taken;
  uint32_t frames = have / block;
  uint32_t used = frames * block;
  g_leftover = have - used;
  if (ended && g_remaining != kUnbounded && g_remaining > 0)
    ENGINE_WARN("PCM: the stream ended %llu bytes before the end of its data",
                static_cast<unsigned long long>(g_remaining));
  if (frames > 0) {
    if (!convert_direct(g_work, frames, g_out)) {
      const uint8_t* in = g_work;
      // An offset of 0 makes mono feed both outputs from the same sample. With more than two
      // channels, only the first two are heard.
      const uint32_t second = g_channels > 1 ? g_bytes : 0;
      for (uint32_t i = 0; i < frames; ++i, in += block) {
        g_out[2 * i] = pcm_convert(in, g_bytes, g_big, g_float);
        g_out[2 * i + 1] = pcm_convert(in + second, g_bytes, g_big, g_float);
      }
    }
    // The track is announced once, after the header has settled rate and width and before its
    // first frames are written.
    if (!g_started) {
      decode_start_track(g_rate, g_bits, 0);
      g_started = true;
    }
    bool written = dec_write(g_out, frames);
    if (g_leftover) std::memmove(g_work, g_work + used, g_leftover);
    if (!written) return kDecodeAgain;
  } else if (g_leftover && used) {
    std::memmove(g_work, g_work + used, g_leftover);
  }
  // A stream that ends without yielding a single whole frame counts as a failure, not as a
  // finished track.
  if (ended || g_remaining == 0) return g_started ? kDecodeEnded : kDecodeFailed;
  return kDecodeAgain;
}

const DecoderOps kPcmOps = {'p', "PCM", pcm_open, pcm_close, pcm_decode};

}  // namespace

int32_t float_to_s32(float x) {
  // A NaN sample in a damaged float stream is silence, not an undefined conversion.
  if (x != x) return 0;
  // Full scale is 2^31, so 0.5 becomes 1073741824. An input of 1.0 lands one past INT32_MAX and is
  // clamped, while -1.0 is exactly INT32_MIN.
  double v = double(x) * 2147483648.0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t pcm_convert(const uint8_t* b, uint32_t n, bool big_endian, bool is_float) {
  if (is_float && n == 4) {
    uint32_t u = big_endian ? be32(b) : le32(b);
    float f;
    std::memcpy(&f, &u, 4);
    return float_to_s32(f);
  }
  // Single bytes in little-endian streams are unsigned with silence at 0x80. Flipping the top bit
  // maps 0x80 to 0 and 0xFF to 0x7F000000; big-endian ones are signed and take the loop below.
  if (n == 1 && !big_endian) return int32_t(uint32_t(b[0] ^ 0x80) << 24);
  uint32_t u = 0;
  for (uint32_t i = 0; i < n && i < 4; ++i) {
    // Visits the most significant byte first in either order, so little-endian 56 34 12 gives
    // 0x12345600.
    uint8_t byte = big_endian ? b[i] : b[n - 1 - i];
    u |= uint32_t(byte) << (24 - 8 * i);
  }
  return int32_t(u);
}

uint32_t aiff_rate_from_extended(const uint8_t* p) {
  // For 44100 the first two bytes are 40 0E, so e is 15. The mantissa starts with AC44, and
  // shifting it right by 63 - 15 = 48 leaves 0xAC44 = 44100.
  int32_t e = int32_t((p[0] & 0x7F) << 8 | p[1]) - 16383;
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m = m << 8 | p[2 + i];
  if (e < 0 || e > 31) return 0;
  return static_cast<uint32_t>(m >> (63 - e));
}

// Refers to the live state, which the next pcm_open zeroes, so a caller that needs the values
// longer must copy them.
const PcmSeekInfo& pcm_seek_info() { return g_info; }

const DecoderOps* decoder_pcm() {
  ENGINE_INFO("using our own decoder for wav,aif,pcm");
  return &kPcmOps;
}
