/*
 * Finds the first MPEG Layer III frame after a leading ID3v2 tag and derives sample rate,
 * channels, duration and byte rate from it. read_mp3_header loads one window, slides
 * parse_frame_header over it byte by byte until a header is accepted, then looks for a stored
 * frame count inside that frame. With a count, the duration is exact arithmetic on frames; without
 * one, it is estimated from the audio bytes and the bitrate of that single frame.
 */
#include <algorithm>
#include <vector>

#include "server/library/audio_header.h"
#include "server/library/byte_order.h"

namespace library {

namespace {
constexpr size_t kMp3Window = 65536;
constexpr uint64_t kId3v1Size = 128;

constexpr uint32_t kRates[3] = {44100, 48000, 32000};
constexpr uint32_t kBitrateMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr uint32_t kBitrateMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

enum MpegVersion { kMpeg25 = 0, kMpegReserved = 1, kMpeg2 = 2, kMpeg1 = 3 };

struct FrameHeader {
  int version;
  uint32_t sample_rate;
  uint32_t bitrate_kbps;
  uint32_t samples_per_frame;
  uint32_t length;
  bool mono;
};

// Needs 4 readable bytes at p. A rejected header may already have changed f.version, so f is
// usable only after true.
bool parse_frame_header(const uint8_t* p, FrameHeader& f) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  f.version = (p[1] >> 3) & 3;
  int layer = (p[1] >> 1) & 3;
  int bitrate_index = p[2] >> 4;
  int rate_index = (p[2] >> 2) & 3;
  if (f.version == kMpegReserved || layer != 1 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3)
    return false;
  // MPEG-2 halves and MPEG-2.5 quarters the MPEG-1 rates: 44100 becomes 22050 or 11025.
  int shift = f.version == kMpeg1 ? 0 : (f.version == kMpeg2 ? 1 : 2);
  f.sample_rate = kRates[rate_index] >> shift;
  f.bitrate_kbps = f.version == kMpeg1 ? kBitrateMpeg1[bitrate_index] : kBitrateMpeg2[bitrate_index];
  f.samples_per_frame = f.version == kMpeg1 ? 1152 : 576;
  // Integer division first, then the padding byte: 1152 samples at 128 kbps and 44100 Hz give 144
  // * 128000 / 44100 = 417, or 418 when padded.
  f.length = (f.samples_per_frame / 8) * f.bitrate_kbps * 1000 / f.sample_rate + ((p[2] >> 1) & 1);
  f.mono = (p[3] >> 6) == 3;
  return true;
}
}  // namespace

bool read_mp3_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint64_t start = id3v2_tag_size(file, 0);
  // Never more than the file holds: a short file gets a short window.
  uint64_t left = file_size > start ? file_size - start : 0;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kMp3Window, left)));
  int64_t got = file.read_some(start, buf.data(), buf.size());
  if (got < 0) return false;
  size_t n = static_cast<size_t>(got);

  FrameHeader f{};
  size_t i = 0;
  bool accepted = false;
  for (; i + 4 <= n; ++i) {
    if (!parse_frame_header(&buf[i], f)) continue;
    // A real frame is followed by the next frame's sync, unless the window ends first.
    size_t next = i + f.length;
    if (next + 2 > n || (buf[next] == 0xFF && (buf[next + 1] & 0xE0) == 0xE0)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return false;

  facts.sample_rate = f.sample_rate;
  facts.channels = f.mono ? 1 : 2;
  uint64_t used = start + i;
  uint64_t audio_bytes = file_size > used ? file_size - used : 0;
  if (file_size > kId3v1Size) {
    uint8_t tag[3];
    if (file.read_at(file_size - kId3v1Size, tag, 3) && std::memcmp(tag, "TAG", 3) == 0)
      audio_bytes = audio_bytes > kId3v1Size ? audio_bytes - kId3v1Size : 0;
  }

  uint32_t frames = 0;
  // The Xing or Info block follows the 4 header bytes and the side information, whose size depends
  // on version and channel mode. The 16 in the check below is those 4 bytes plus 12 of the block:
  // id, flags, count.
  size_t side = f.version == kMpeg1 ? (f.mono ? 17 : 32) : (f.mono ? 9 : 17);
  if (i + side + 16 <= n) {
    const uint8_t* x = &buf[i + 4 + side];
    if ((is_id(x, "Xing") || is_id(x, "Info")) && (x[7] & 1)) frames = be32(x + 8);
  }
  // VBRI sits at a fixed 36 bytes into the frame, and its count fills bytes 50 to 53, hence the
  // 54.
  if (frames == 0 && i + 54 <= n && is_id(&buf[i + 36], "VBRI")) frames = be32(&buf[i + 50]);

  // 10000 frames of 1152 samples at 44100 Hz last about 261.2 seconds.
  if (frames != 0)
    facts.duration_seconds = static_cast<double>(frames) * f.samples_per_frame / f.sample_rate;
  else
    facts.duration_seconds = static_cast<double>(audio_bytes) * 8 / (f.bitrate_kbps * 1000.0);
  facts.bytes_per_second = facts.duration_seconds > 0
                               ? truncate_to_u32(audio_bytes / facts.duration_seconds)
                               : f.bitrate_kbps * 125;
  return true;
}

}  // namespace library
