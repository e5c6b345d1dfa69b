/*
 * Reads the stream facts of a track (rate, channels, bits, length, bytes per second) from its
 * container header, with one reader per format. read_audio_header opens the file and hands it to
 * read_audio_header_from, which picks the reader by audio type and then reads the tags even when
 * the reader failed. The WAV, AIFF and DSDIFF readers walk a bounded number of chunks, while the
 * DSF and FLAC readers use fixed offsets. The readers here return false when they find no sample
 * rate, and may have written other facts by then, so a filled field is no sign of success.
 */
#include "server/library/audio_header.h"

#include <cmath>

#include "server/library/byte_order.h"
#include "server/library/tag_reader.h"
#include "server/library/wav_chunks.h"
#include "shared/bytes/id3v2_size.h"

namespace library {

namespace {
// The chunk limits end the walk through a file made of a great many tiny chunks.
constexpr int kMaxChunks = 256;
constexpr int kMaxPropChunks = 64;
constexpr size_t kFmtReadMax = 40;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr size_t kDsfHeader = 80;
constexpr size_t kFlacHeadRead = 42;
}  // namespace

// The negated test also catches NaN, which fails each comparison. The upper bound is 2^32, as
// converting a double that does not fit is undefined.
uint32_t truncate_to_u32(double v) {
  if (!(v >= 0) || v >= 4294967296.0) return 0;
  return static_cast<uint32_t>(v);
}

uint64_t id3v2_tag_size(const TrackFile& file, uint64_t offset) {
  uint8_t h[10];
  if (!file.read_at(offset, h, sizeof h)) return 0;
  // The leading :: is needed: inside this namespace the plain name finds the two-argument function
  // above and not the shared one.
  return ::id3v2_tag_size(h, sizeof h);
}

bool read_wav_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint8_t h[12];
  if (!file.read_at(0, h, sizeof h)) return false;
  if (!is_id(h + 8, "WAVE")) return false;
  bool wide;
  if (is_id(h, "RF64") || is_id(h, "BW64")) wide = true;
  else if (is_id(h, "RIFF")) wide = false;
  else return false;

  uint64_t data_size = 0;
  bool fmt_seen = false, data_found = false, bad_fmt = false;
  uint16_t block_align = 0;
  walk_wav_chunks(file, file_size, kMaxChunks, [&](const WavChunk& c) {
    if (is_id(c.id, "fmt ")) {
      uint8_t p[kFmtReadMax];
      // A format chunk may be longer or shorter than the buffer. The first 16 bytes hold the basic
      // fields and are required; the rest is used when present.
      size_t want = std::min<size_t>(c.raw_size, kFmtReadMax);
      if (want < 16 || !file.read_at(c.payload, p, want)) {
        bad_fmt = true;
        return false;
      }
      facts.channels = le16(p + 2);
      facts.sample_rate = le32(p + 4);
      block_align = le16(p + 12);
      facts.bits_per_sample = le16(p + 14);
      // The extensible form stores the valid bits apart from the container size, so 24-bit sound
      // in 32-bit samples reports 24.
      if (le16(p) == kWaveFormatExtensible && want >= 20 && le16(p + 18) != 0)
        facts.bits_per_sample = le16(p + 18);
      fmt_seen = true;
    } else if (is_id(c.id, "data")) {
      // Only an RF64 or BW64 file takes its data size from ds64.
      data_size = wide ? c.size : c.raw_size;
      // A data size that runs past the end of the file is cut to what is there, so a truncated
      // file gets the length it can really play.
      if (data_size > file_size - c.payload) data_size = file_size - c.payload;
      data_found = true;
      // The walk ends at the sound data, so the format chunk has to come before it.
      return false;
    }
    return true;
  });
  if (bad_fmt) return false;
  if (!fmt_seen || facts.sample_rate == 0) return false;
  // Whole frames over the rate: 176400 bytes with a block align of 4 are 44100 frames, one second
  // at 44100 Hz.
  if (data_found && block_align != 0)
    facts.duration_seconds = static_cast<double>(data_size / block_align) / facts.sample_rate;
  facts.bytes_per_second = uint32_t((facts.bits_per_sample + 7u) / 8u) * facts.channels *
                           facts.sample_rate;
  return true;
}

bool read_dsf_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint8_t h[kDsfHeader];
  if (!file.read_at(0, h, sizeof h)) return false;
  // The first chunk is 28 bytes long, so the format chunk starts right behind it and its fields
  // sit at fixed offsets.
  if (!is_id(h, "DSD ") || !is_id(h + 28, "fmt ")) return false;
  facts.channels = static_cast<uint16_t>(le32(h + 52) & 0xFFFF);
  facts.sample_rate = le32(h + 56);
  facts.bits_per_sample = 1;
  if (facts.sample_rate != 0)
    facts.duration_seconds = static_cast<double>(le64(h + 64)) / facts.sample_rate;
  // One bit per sample makes eight samples a byte: 2822400 / 8 * 2 channels gives 705600.
  facts.bytes_per_second = (facts.sample_rate / 8) * facts.channels;
  return facts.sample_rate != 0;
}

uint32_t aiff_extended_rate(const uint8_t* p) {
  // The sign bit is masked off, leaving the 15-bit exponent; a 64-bit mantissa with an explicit
  // integer bit follows.
  int e = be16(p) & 0x7FFF;
  uint64_t m = be64(p + 2);
  if (e == 0 && m == 0) return 0;
  // A hostile file can give any exponent; what does not fit a rate counts as none.
  double v = std::ldexp(static_cast<double>(m), e - 16446);
  return truncate_to_u32(v + 0.5);
}

bool read_aiff_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint8_t h[12];
  if (!file.read_at(0, h, sizeof h)) return false;
  if (!is_id(h, "FORM") || !(is_id(h + 8, "AIFF") || is_id(h + 8, "AIFC"))) return false;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= file_size; ++n) {
    uint8_t ch[8];
    if (!file.read_at(offset, ch, sizeof ch)) return false;
    uint32_t size = be32(ch + 4);
    if (is_id(ch, "COMM")) {
      uint8_t p[18];
      if (!file.read_at(offset + 8, p, sizeof p)) return false;
      facts.channels = be16(p);
      facts.bits_per_sample = be16(p + 6);
      facts.sample_rate = aiff_extended_rate(p + 8);
      if (facts.sample_rate != 0)
        facts.duration_seconds = static_cast<double>(be32(p + 2)) / facts.sample_rate;
      facts.bytes_per_second = uint32_t((facts.bits_per_sample + 7u) / 8u) * facts.channels *
                               facts.sample_rate;
      return facts.sample_rate != 0;
    }
    // Chunks start at even offsets, so an odd size has a pad byte: size 5 moves on by 8 + 5 + 1.
    // The 64-bit sum cannot wrap on a 32-bit size.
    offset = offset + 8 + size + (size & 1);
  }
  return false;
}

// Rate and channels come from the property chunk and the length from the sound chunk that ends the
// walk, so the properties must come first. facts should arrive with default values, because a rate
// or channel count left in it would pass the check at the end.
bool read_dsdiff_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint8_t h[16];
  if (!file.read_at(0, h, sizeof h)) return false;
  if (!is_id(h, "FRM8") || !is_id(h + 12, "DSD ")) return false;
  facts.bits_per_sample = 1;
  uint64_t sound_size = 0;
  uint32_t frame_count = 0;
  uint16_t frame_rate = 0;
  uint64_t offset = 16;
  for (int n = 0; n < kMaxChunks && offset + 12 <= file_size; ++n) {
    uint8_t ch[12];
    if (!file.read_at(offset, ch, sizeof ch)) break;
    uint64_t size = be64(ch + 4);
    if (is_id(ch, "PROP")) {
      uint64_t prop_end = add_sat(offset + 12, size);
      // The 12-byte chunk header is followed by a 4-byte property type, and the sub-chunks start
      // after that.
      uint64_t sub = offset + 16;
      for (int k = 0; k < kMaxPropChunks && add_sat(sub, 12) <= prop_end; ++k) {
        uint8_t sh[12];
        if (!file.read_at(sub, sh, sizeof sh)) break;
        uint64_t ssize = be64(sh + 4);
        uint8_t v[4];
        if (is_id(sh, "FS  ") && file.read_at(sub + 12, v, 4)) facts.sample_rate = be32(v);
        if (is_id(sh, "CHNL") && file.read_at(sub + 12, v, 2)) facts.channels = be16(v);
        sub = add_sat(add_sat(sub + 12, ssize), ssize & 1);
      }
    } else if (is_id(ch, "DSD ")) {
      sound_size = size;
      break;
    } else if (is_id(ch, "DST ")) {
      // Compressed sound has no length in its size, so the frame count and frame rate of the
      // leading frame information chunk are used.
      uint8_t p[18];
      if (file.read_at(offset + 12, p, sizeof p) && is_id(p, "FRTE")) {
        frame_count = be32(p + 12);
        frame_rate = be16(p + 16);
      }
      break;
    }
    offset = add_sat(add_sat(offset + 12, size), size & 1);
  }
  if (facts.sample_rate == 0 || facts.channels == 0) return false;
  facts.bytes_per_second = (facts.sample_rate / 8) * facts.channels;
  // Eight one-bit samples per byte, shared by the channels: 705600 bytes in stereo at 2822400 Hz
  // last one second.
  if (sound_size != 0)
    facts.duration_seconds =
        static_cast<double>(sound_size) * 8.0 / facts.channels / facts.sample_rate;
  else if (frame_count != 0 && frame_rate != 0)
    facts.duration_seconds = static_cast<double>(frame_count) / frame_rate;
  return true;
}

bool read_flac_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  // An ID3v2 tag may stand before the stream marker; without one the size is 0 and reading starts
  // at the file's beginning.
  uint64_t start = id3v2_tag_size(file, 0);
  uint8_t h[kFlacHeadRead];
  if (!file.read_at(start, h, sizeof h)) return false;
  // The low seven bits are the block type, where 0 is the stream information; the top bit just
  // marks the last block.
  if (!is_id(h, "fLaC") || (h[4] & 0x7F) != 0) return false;
  // The fields are packed across bytes: 20 bits of rate, 3 of channels less one, 5 of bits less
  // one, 36 of total samples. For 44100 Hz the bytes 0x0A and 0xC4 and the high nibble 4 join to
  // 0xAC44.
  facts.sample_rate = uint32_t{h[18]} << 12 | uint32_t{h[19]} << 4 | h[20] >> 4;
  facts.channels = static_cast<uint16_t>(((h[20] >> 1) & 7) + 1);
  facts.bits_per_sample = static_cast<uint16_t>((((h[20] & 1) << 4) | (h[21] >> 4)) + 1);
  uint64_t total = uint64_t{h[21] & 0x0Fu} << 32 | be32(h + 22);
  if (facts.sample_rate != 0)
    facts.duration_seconds = static_cast<double>(total) / facts.sample_rate;
  // The average over the whole file, tags included. A total of 0 gives no length, and then the
  // uncompressed rate is used.
  if (facts.duration_seconds > 0)
    facts.bytes_per_second = truncate_to_u32(static_cast<double>(file_size) / facts.duration_seconds);
  else
    facts.bytes_per_second =
        facts.sample_rate * uint32_t((facts.bits_per_sample + 7u) / 8u) * facts.channels;
  return facts.sample_rate != 0;
}

bool read_audio_header_from(const TrackFile& file, uint32_t audio_type, uint64_t file_size,
                            AudioFacts& facts, TrackTags& tags) {
  bool ok;
  switch (audio_type) {
    case kAudioWav: ok = read_wav_header(file, file_size, facts); break;
    case kAudioFlac: ok = read_flac_header(file, file_size, facts); break;
    case kAudioAiff: ok = read_aiff_header(file, file_size, facts); break;
    case kAudioDsf: ok = read_dsf_header(file, file_size, facts); break;
    case kAudioDsdiff: ok = read_dsdiff_header(file, file_size, facts); break;
    case kAudioMp3: ok = read_mp3_header(file, file_size, facts); break;
    case kAudioMp4: ok = read_mp4_header(file, file_size, facts); break;
    // An unknown type returns before the tags are read.
    default: return false;
  }
  read_tags(file, audio_type, file_size, tags);
  return ok;
}

bool read_audio_header(const std::string& path, uint32_t audio_type, uint64_t file_size,
                       AudioFacts& facts, TrackTags& tags) {
  // Checked before opening, so a type outside the range costs no file access. It relies on the WAV
  // and MP4 types being the lowest and highest with a reader.
  if (audio_type < kAudioWav || audio_type > kAudioMp4) return false;
  DiskTrackFile file;
  if (!file.open(path)) return false;
  return read_audio_header_from(file, audio_type, file_size, facts, tags);
}

}  // namespace library
