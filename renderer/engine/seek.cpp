/*
 * Moves playback of the current track to a requested millisecond. engine_local_seek first lets
 * buffered_seek shift the output's read position within the decoded audio; if that is refused and
 * the caller permits more, compute_restart turns the time into a byte range, a decoder choice and,
 * for FLAC and DSD, a synthesised header. After reset_pipeline() these are left in g_connection
 * and the controller is woken to reopen the stream. For FLAC, align_flac_restart is registered to
 * trim the fetched bytes to a whole frame. Refusals return before the reset, so the running
 * pipeline survives them.
 */
#include "renderer/engine/seek.h"

#include <array>
#include <cstring>
#include <mutex>

#include "renderer/audio/decoders/mp4_decoder.h"
#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/base/buffer_log.h"
#include "renderer/engine/controller.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/engine/pipe_protocol.h"
#include "renderer/base/ring_buffer.h"

namespace {

// Replies of engine_local_seek. They are all nonzero because compute_restart returns 0 for success
// and its caller passes anything else straight back.
constexpr int kSeekCannotReopen = -1;
constexpr int kSeekNoTrack = -2;
constexpr int kSeekBeyondEnd = -3;
constexpr int kSeekNotBuffered = -4;
constexpr uint32_t kMaxPcmBytes = 4;
constexpr uint32_t kMaxChannels = 8;
constexpr uint64_t kDffSkipAlign = 4;

// Builds the CRC-8 table for polynomial 0x07, most significant bit first, at compile time. Entry 1
// shifts up to 0x80 in seven steps and becomes 0x07 in the eighth.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    for (int b = 0; b < 8; ++b) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrc8 = make_crc8_table();

// Writes the low `bytes` bytes of v, highest first, and returns the position behind them, so calls
// can be chained; 0x1234 in two bytes gives 12 34. Higher bits are dropped, and the caller
// provides the room.
uint8_t* put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = uint8_t(v >> (8 * i));
  return p;
}
uint8_t* put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = uint8_t(v >> (8 * i));
  return p;
}
// Copies exactly four characters without a terminator, so short chunk names must be padded with
// blanks.
uint8_t* put_id(uint8_t* p, const char* id) {
  std::memcpy(p, id, 4);
  return p + 4;
}

// The restart a reopening seek asks for.
struct Restart {
  // First and last byte to request, both inclusive; an end of 0 asks for everything from start
  // onwards.
  uint64_t start = 0, end = 0;
  // The time the restart is taken to land on, which can be earlier than the one requested. It
  // becomes the new position base.
  uint32_t ms = 0;
  DecoderChoice choice;
  std::vector<uint8_t> header;
};

// Moves the read position within the decoded audio; true when it could.
bool buffered_seek(uint32_t t) {
  bool restart = false;
  // Before the track has started, or with a reopen pending, the output's counters do not describe
  // the audio the target refers to.
  if (!g_ctl.track_started || g_ctl.open_current_requested || g_connection.byte_offset_open) return false;
  if (g_ctl.state != kStatePlaying && g_ctl.state != kStatePaused) return false;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    int64_t u = g_sink.current_rate;
    if (u == 0) return false;
    // Signed distance in frames from the present position, which is the base plus the frames
    // played since. At 44100 Hz with base 10000 ms and 88200 frames played, a seek to 15000 ms
    // gives 661500 - 441000 - 88200 = 132300, three seconds ahead; a negative result goes back
    // into the history.
    int64_t jump = int64_t(t) * u / 1000 - u * int64_t(g_ctl.position_base_ms) / 1000 - int64_t(g_sink.frames_played);
    if (!sink_jump(jump)) return false;
    // The target becomes the new base, so the frames counted on top of it must restart from zero
    // under the same lock. Otherwise the old progress would be added to the new position.
    g_sink.frames_played = 0;
    g_sink.stamp_frames_played = 0;
    g_sink.track_start_tick = engine_tick32();
    copy_output_snapshot_locked();
    g_ctl.position_base_ms = t;
    // The target need not wait behind the period of the old position the device holds.
    if (g_sink.output_state == OUTPUT_RUNNING) restart = sink_want_restart_locked();
  }
  if (restart) sink_signal_restart();
  ENGINE_INFO("seek to %u ms", t);
  if (g_ctl.state == kStatePaused) g_ctl.paused_position_ms = t;
  raise_events(kEventStateChanged);
  return true;
}

// Estimates the byte for time t by interpolating between the known points on either side of the
// target sample.
int flac_restart(const TrackSlot& slot, uint32_t t, Restart& r) {
  const FlacSeekInfo& f = slot.format.flac;
  uint64_t g = uint64_t(t) * f.sample_rate / 1000;
  if (f.total_samples != 0 && g >= f.total_samples) return kSeekBeyondEnd;
  // Ends up as the index of the first seek point past the target, which relies on the points being
  // in ascending order. The one before it, or the start of the audio, is the lower bound.
  uint32_t first = 0;
  while (first < f.seek_point_count && f.seek_points[first].sample <= g) ++first;
  uint64_t lo_sample = 0, lo_offset = 0;
  if (first > 0) {
    lo_sample = f.seek_points[first - 1].sample;
    lo_offset = f.seek_points[first - 1].offset;
  }
  bool have_upper = false;
  uint64_t hi_sample = 0, hi_offset = 0;
  if (first < f.seek_point_count) {
    have_upper = true;
    hi_sample = f.seek_points[first].sample;
    hi_offset = f.seek_points[first].offset;
  } else if (f.total_samples != 0 && slot.stream.content_length > f.header_bytes) {
    // With no later seek point, the end of the file serves as upper bound. Offsets count from the
    // first audio frame, so the header's bytes are taken off here and added back for r.start.
    have_upper = true;
    hi_sample = f.total_samples;
    hi_offset = slot.stream.content_length - f.header_bytes;
  }
  // Between sample 441000 at offset 1000000 and sample 882000 at offset 2000000, target 661500
  // lies halfway and gives offset 1500000.
  uint64_t h = lo_offset;
  if (have_upper && lo_sample < hi_sample && hi_offset >= lo_offset) {
    // 128-bit product: offsets and sample counts of long files overflow 64 bits together.
    h += static_cast<uint64_t>(static_cast<unsigned __int128>(hi_offset - lo_offset) * (g - lo_sample) /
                               (hi_sample - lo_sample));
  } else if (f.seek_point_count == 0) {
    ENGINE_WARN("seek: FLAC file has no seek table and its size is unknown");
    return kSeekCannotReopen;
  } else {
    // Without a usable upper bound the restart is at the lower point itself, so the reported time
    // moves back to that point.
    t = static_cast<uint32_t>(lo_sample * 1000 / f.sample_rate);
  }
  r.start = h + f.header_bytes;
  r.end = 0;
  r.ms = t;
  r.header.resize(kFlacRestartHeaderBytes);
  flac_restart_header(f, r.header.data());
  r.choice.letter = kDecoderFlac;
  return 0;
}

int pcm_restart(const PcmSeekInfo& p, uint32_t t, Restart& r) {
  if (p.rate <= 0 || p.bytes_per_sample < 1 || uint32_t(p.bytes_per_sample) > kMaxPcmBytes || p.channels < 1 ||
      uint32_t(p.channels) > kMaxChannels) {
    ENGINE_WARN("seek: PCM format %u Hz / %u bytes / %u channels can't be reopened", uint32_t(p.rate),
                uint32_t(p.bytes_per_sample), uint32_t(p.channels));
    return kSeekCannotReopen;
  }
  // Rounding to a whole frame keeps samples and channels in step. For 1500 ms of 16-bit stereo at
  // 44100 Hz this is frame 66150, byte 264600 of the data.
  uint64_t frame = uint64_t(t) * uint32_t(p.rate) / 1000;
  uint64_t g = frame * uint32_t(p.channels) * uint32_t(p.bytes_per_sample);
  if (p.data_size != 0 && g >= p.data_size) return kSeekBeyondEnd;
  r.start = p.data_offset + g;
  // The range stops at the last audio byte, so whatever follows the data in the file is not
  // decoded as sound. An unknown size leaves it open.
  r.end = p.data_size != 0 ? p.data_offset + p.data_size - 1 : 0;
  r.ms = static_cast<uint32_t>(frame * 1000 / uint32_t(p.rate));
  r.choice.letter = kDecoderPcm;
  r.choice.params.bytes_per_sample = uint32_t(p.bytes_per_sample);
  r.choice.params.sample_rate = uint32_t(p.rate);
  r.choice.params.channels = uint32_t(p.channels);
  r.choice.params.big_endian = p.big_endian;
  // Float samples read as integers would come out as loud noise.
  r.choice.params.float_samples = p.is_float;
  return 0;
}

int dsd_restart(const DsdSeekInfo& d, uint32_t t, Restart& r) {
  // Works in bytes per channel, eight samples to a byte: at 2822400 Hz one second is 352800 bytes.
  // compute_restart has already ruled out a zero rate, channel count or DSF block size.
  uint64_t e = uint64_t(t) * (d.rate / 8) / 1000;
  uint64_t per_channel = d.dsdiff ? d.data_size / d.channels : d.bytes_per_channel;
  if (e >= per_channel) return kSeekBeyondEnd;
  uint64_t remaining;
  if (d.dsdiff) {
    e -= e % kDffSkipAlign;
    remaining = d.data_size - e * d.channels;
  } else {
    // DSF stores one block per channel in turn, so a restart must fall on a block boundary. With
    // 4096-byte blocks, 352800 goes down to 352256, and r.ms below becomes 998 instead of 1000.
    e -= e % d.block_size;
    remaining = per_channel - e;
  }
  r.start = d.data_offset + e * d.channels;
  r.end = d.data_size != 0 ? d.data_offset + d.data_size - 1 : 0;
  r.header.resize(kDsdRestartHeaderMax);
  // The buffer is given its maximum size for writing, then cut to the length really written.
  r.header.resize(dsd_restart_header(d, remaining, r.header.data()));
  r.ms = static_cast<uint32_t>(e * 8000 / d.rate);
  r.choice.letter = kDecoderDsd;
  return 0;
}

// Finds the restart for the current slot, or the reply code that refuses it.
int compute_restart(const TrackSlot& slot, uint32_t t, Restart& r) {
  const SlotFormatInfo& fi = slot.format;
  char letter = slot.stream.decoder_letter;
  if (letter == kDecoderFlac && fi.flac_valid && fi.flac.sample_rate != 0 && fi.flac.channels != 0)
    return flac_restart(slot, t, r);
  if (letter == kDecoderPcm && fi.pcm_valid) return pcm_restart(fi.pcm, t, r);
  const DsdSeekInfo& d = fi.dsd;
  if (letter == kDecoderDsd && fi.dsd_valid && d.rate != 0 && d.channels >= 1 && d.channels <= kMaxChannels &&
      (d.dsdiff || d.block_size != 0))
    return dsd_restart(d, t, r);
  if (letter == kDecoderMp4 && fi.mp4_valid) {
    if (fi.mp4.length_ms > 0 && t >= uint32_t(fi.mp4.length_ms)) return kSeekBeyondEnd;
    uint32_t first_sample = 0, actual = 0;
    if (!mp4_seek_lookup(fi.mp4.kept_table_id, t, &r.start, &r.end, &first_sample, &actual)) {
      ENGINE_WARN("seek: the MP4 sample table is no longer kept");
      return kSeekCannotReopen;
    }
    r.ms = actual;
    r.choice.letter = kDecoderMp4;
    r.choice.sub_kind = kSubMp4Container;
    r.choice.params.kept_table_id = uint32_t(fi.mp4.kept_table_id);
    r.choice.params.first_sample = first_sample;
    return 0;
  }
  uint64_t length = slot.stream.content_length;
  uint32_t duration = slot.duration_ms;
  if ((letter == kDecoderMp3 || letter == kDecoderMp4) && length != 0 && duration != 0) {
    if (t >= duration) return kSeekBeyondEnd;
    // Assumes the bytes are spread evenly over time: 60000 ms into a 240000 ms stream of 9600000
    // bytes gives byte 2400000.
    r.start = static_cast<uint64_t>(static_cast<unsigned __int128>(t) * length / duration);
    r.end = 0;
    r.ms = t;
    r.choice.letter = letter;
    if (letter == kDecoderMp4) {
      r.choice.sub_kind = kSubAdts;
      r.choice.params.adts_aac = 1;
    }
    return 0;
  }
  ENGINE_WARN("seek: not supported for this track (format '%c'%s)", letter ? letter : '?',
              letter == kDecoderMp3 ? ", size or duration unknown" : "");
  return kSeekCannotReopen;
}

// After a FLAC restart: cuts the ranged body so its first whole frame follows the
// synthesised header. Engine lock held.
void align_flac_restart() {
  const size_t header = g_connection.seek_header.size();
  uint32_t channels = g_ctl.current.format.flac_valid ? g_ctl.current.format.flac.channels : 0;
  std::lock_guard<std::mutex> lk(g_buffer1.lock);
  uint64_t readable = ring_readable(&g_buffer1);
  // The search and the move use plain pointers, so the data must not wrap around the ring's end.
  // With too few bytes for one header test the data is left as it is.
  if (readable != ring_readable_contiguous(&g_buffer1) || readable <= header + kFlacFrameSearchTail) return;
  uint8_t* body = g_buffer1.read + header;
  size_t n = static_cast<size_t>(readable - header);
  for (size_t at = 0; n - at >= kFlacFrameSearchTail; ++at) {
    if (!check_flac_frame_header(body + at, n - at, channels)) continue;
    if (at > 0) {
      // The remainder of the cut frame is overwritten by moving everything after it down against
      // the synthesised header.
      std::memmove(body, body + at, n - at);
      g_buffer1.write -= at;
      ENGINE_INFO("seek: first whole FLAC frame found %u bytes in", static_cast<unsigned>(at));
    }
    return;
  }
  ENGINE_WARN("seek: no FLAC frame header found in the first %u bytes - leaving it to the decoder",
              static_cast<unsigned>(n));
}

}  // namespace

size_t flac_restart_header(const FlacSeekInfo& f, uint8_t* out) {
  uint8_t* p = put_id(out, "fLaC");
  // Block header in one word: the last-block flag, type 0 for STREAMINFO, and a length of 0x22, or
  // 34 bytes.
  p = put_be(p, 0x80000022u, 4);
  p = put_be(p, f.min_block_size, 2);
  p = put_be(p, f.max_block_size, 2);
  p = put_be(p, f.min_frame_size, 3);
  p = put_be(p, f.max_frame_size, 3);
  // Packs 20 bits of sample rate, 3 of channels minus one, 5 of bits per sample minus one and 36
  // of total samples into 64 bits.
  uint64_t packed = uint64_t(f.sample_rate & 0xFFFFF) << 44 | uint64_t((f.channels - 1) & 7) << 41 |
                    uint64_t((f.bits_per_sample - 1) & 31) << 36 | (f.total_samples & 0xFFFFFFFFFull);
  p = put_be(p, packed, 8);
  std::memset(p, 0, 16);
  return size_t(p + 16 - out);
}

size_t dsd_restart_header(const DsdSeekInfo& d, uint64_t r, uint8_t* out) {
  const uint64_t c = d.channels;
  uint8_t* p = out;
  if (!d.dsdiff) {
    p = put_id(p, "DSD ");
    p = put_le(p, 28, 8);
    // Whole file size: 28, 52 and 12 bytes of chunk headers make the 92, plus r bytes for each
    // channel. DSF sizes include the chunk's own header, as the 12 added for the data chunk shows.
    p = put_le(p, r * c + 92, 8);
    p = put_le(p, 0, 8);
    p = put_id(p, "fmt ");
    p = put_le(p, 52, 8);
    p = put_le(p, 1, 4);
    p = put_le(p, 0, 4);
    p = put_le(p, c == 1 ? 1 : 2, 4);
    p = put_le(p, c, 4);
    p = put_le(p, d.rate, 4);
    p = put_le(p, d.lsb_first ? 1 : 8, 4);
    p = put_le(p, r * 8, 8);
    p = put_le(p, d.block_size, 4);
    p = put_le(p, 0, 4);
    p = put_id(p, "data");
    p = put_le(p, r * c + 12, 8);
    return size_t(p - out);
  }
  p = put_id(p, "FRM8");
  // DSDIFF sizes leave out the chunk's own 12-byte header. Here that is 4 for the form type, 12 +
  // 4c + 34 for PROP and 12 + r for the sound data. A new property chunk would have to be added to
  // both this sum and the PROP size.
  p = put_be(p, r + 4 * c + 62, 8);
  p = put_id(p, "DSD ");
  p = put_id(p, "PROP");
  p = put_be(p, 4 * c + 34, 8);
  p = put_id(p, "SND ");
  p = put_id(p, "FS  ");
  p = put_be(p, 4, 8);
  p = put_be(p, d.rate, 4);
  p = put_id(p, "CHNL");
  p = put_be(p, 4 * c + 2, 8);
  p = put_be(p, c, 2);
  for (uint64_t i = 0; i < c; ++i) {
    if (c == 2) {
      p = put_id(p, i == 0 ? "SLFT" : "SRGT");
    } else {
      // C channels is at most eight, so three digits always suffice.
      const unsigned n = unsigned(i + 1);
      const char id[5] = {'C', char('0' + n / 100 % 10), char('0' + n / 10 % 10), char('0' + n % 10), 0};
      p = put_id(p, id);
    }
  }
  p = put_id(p, "DSD ");
  p = put_be(p, r, 8);
  return size_t(p - out);
}

bool check_flac_frame_header(const uint8_t* b, size_t n, uint32_t channels) {
  if (n <= 5 || b[0] != 0xFF || (b[1] != 0xF8 && b[1] != 0xF9)) return false;
  uint32_t block_code = b[2] >> 4, rate_code = b[2] & 0x0F;
  if (block_code == 0 || rate_code == 15) return false;
  uint32_t assignment = b[3] >> 4, size_code = (b[3] >> 1) & 7;
  if (assignment > 10 || size_code == 3 || (b[3] & 1)) return false;
  // Assignments 0 to 7 mean one to eight separate channels; 8 to 10 are the joint stereo modes, so
  // they count as two.
  if (channels != 0 && channels != (assignment >= 8 ? 2 : assignment + 1)) return false;
  // Counts the leading one bits of the coded frame or sample number, which is built like UTF-8.
  // None means a single byte; one would be a continuation byte and eight is no valid start.
  int k = 0;
  while (k < 8 && (b[4] & (0x80 >> k))) ++k;
  if (k == 1 || k == 8) return false;
  size_t at = 5;
  if (k > 1) {
    if (4 + size_t(k) > n) return false;
    for (int i = 1; i < k; ++i)
      if ((b[4 + i] & 0xC0) != 0x80) return false;
    at = 4 + size_t(k);
  }
  // Some codes put the block size or sample rate behind the number, in one or two bytes. At worst
  // the CRC sits at index 4 + 7 + 2 + 2 = 15, which is why 16 bytes are enough for a test.
  if (block_code == 6) at += 1;
  if (block_code == 7) at += 2;
  if (rate_code == 12) at += 1;
  if (rate_code == 13 || rate_code == 14) at += 2;
  if (at >= n) return false;
  uint8_t crc = 0;
  for (size_t i = 0; i < at; ++i) crc = kCrc8[crc ^ b[i]];
  return crc == b[at];
}

int engine_local_seek(uint32_t target) {
  std::unique_lock<std::mutex> lk(engine_lock());
  check_track_started();
  if (!g_ctl.current.in_use || g_ctl.state == kStateStopped) return kSeekNoTrack;
  // The top bit is the buffered-only flag, so it is removed before the value is used as a time.
  const uint32_t t = target & ~kSeekBufferedOnly;
  if (buffered_seek(t)) {
    lk.unlock();
    engine_wake();
    flush_events();
    return 0;
  }
  if (target & kSeekBufferedOnly) return kSeekNotBuffered;
  TrackSlot& slot = g_ctl.current;
  const SlotFormatInfo& fi = slot.format;
  // If no format details were kept yet, they are collected while the connection still serves this
  // track; compute_restart depends on them.
  if (!fi.flac_valid && !fi.pcm_valid && !fi.dsd_valid && !fi.mp4_valid && g_connection.slot == kConnCurrent)
    keep_format_info(slot);
  Restart r;
  if (int refused = compute_restart(slot, t, r)) return refused;

  ENGINE_INFO("seek to %u ms: reopening at byte %llu", r.ms, static_cast<unsigned long long>(r.start));
  int32_t was = g_ctl.state;
  reset_pipeline();
  if (r.choice.letter == kDecoderFlac) controller_set_flac_aligner(align_flac_restart);
  // The restart is written after the reset and before the controller is woken, so the reopening
  // finds a complete set of range, header and decoder.
  g_connection.byte_offset_open = true;
  g_connection.range_start = r.start;
  g_connection.range_end = r.end;
  g_connection.seek_header = std::move(r.header);
  g_connection.forced_choice = r.choice;
  g_ctl.failed = false;
  g_ctl.position_base_ms = r.ms;
  g_ctl.open_current_requested = true;
  // A paused track stays paused and only its shown position moves, although the stream is reopened
  // all the same.
  if (was == kStatePaused) {
    g_ctl.paused_position_ms = r.ms;
  } else if (was != kStateBuffering) {
    set_play_state(kStateBuffering);
  }
  raise_events(kEventStateChanged);
  lk.unlock();
  engine_wake();
  flush_events();
  return 0;
}
