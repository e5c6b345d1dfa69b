/*
 * Reads the sound format and duration of an MP4 file from its moov atom. read_mp4_header walks the
 * top-level atoms on disk, loads the moov payload into one buffer and then descends in memory with
 * find_atom: first to the sound track, then to its media header and its first sample description.
 * The spans that find_atom returns are offsets into that buffer, not into the file.
 */
#include <vector>

#include "server/library/audio_header.h"
#include "server/library/byte_order.h"

namespace library {

namespace {
constexpr int kMaxTopAtoms = 64;
constexpr uint64_t kMaxMoovPayload = 0x4000000;  // 64 MiB
}  // namespace

// Looks at siblings only and does not descend. A size of 1 means that a 64-bit size follows the
// type; 0 means that the atom runs to the end of the range. A size smaller than its header or
// larger than what is left ends the search as not found, which keeps pos moving forward and each
// returned span inside the range.
AtomSpan find_atom(const uint8_t* data, size_t begin, size_t end, const char* type) {
  size_t pos = begin;
  while (pos <= end && end - pos >= 8) {
    size_t left = end - pos;
    uint64_t size = be32(data + pos);
    size_t header = 8;
    if (size == 1) {
      if (left < 16) return {};
      size = be64(data + pos + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return {};
    if (is_id(data + pos + 4, type)) return {true, pos + header, pos + static_cast<size_t>(size)};
    pos += static_cast<size_t>(size);
  }
  return {};
}

bool read_mp4_header(const TrackFile& file, uint64_t file_size, AudioFacts& facts) {
  uint64_t offset = 0;
  std::vector<uint8_t> moov;
  bool have_moov = false;
  for (int n = 0; n < kMaxTopAtoms && offset + 8 <= file_size; ++n) {
    uint8_t h[16];
    if (!file.read_at(offset, h, 8)) return false;
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (!file.read_at(offset, h, 16)) return false;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - offset;
    }
    // A smaller size would make the payload subtraction below wrap around.
    if (size < header) return false;
    if (is_id(h + 4, "moov")) {
      uint64_t payload = size - header;
      if (payload < 1 || payload > kMaxMoovPayload) return false;
      // Claimed bytes the file does not have would be a short read anyway; never
      // allocate for them.
      uint64_t avail = file_size > offset + header ? file_size - offset - header : 0;
      if (payload > avail) return false;
      moov.resize(static_cast<size_t>(payload));
      if (!file.read_at(offset + header, moov.data(), moov.size())) return false;
      have_moov = true;
      break;
    }
    offset = add_sat(offset, size);
  }
  if (!have_moov) return false;

  const uint8_t* d = moov.data();
  AtomSpan mdia{};
  bool sound = false;
  for (size_t from = 0;;) {
    AtomSpan trak = find_atom(d, from, moov.size(), "trak");
    if (!trak.found) break;
    // Moving on before the checks lets each `continue` below go to the next track.
    from = trak.end;
    AtomSpan m = find_atom(d, trak.payload, trak.end, "mdia");
    if (!m.found) continue;
    AtomSpan hdlr = find_atom(d, m.payload, m.end, "hdlr");
    // The handler type follows 4 bytes of version and flags and 4 more bytes, so 12 bytes are
    // needed to read it.
    if (!hdlr.found || hdlr.end - hdlr.payload < 12 || !is_id(d + hdlr.payload + 8, "soun"))
      continue;
    mdia = m;
    sound = true;
    break;
  }
  if (!sound) return false;

  AtomSpan mdhd = find_atom(d, mdia.payload, mdia.end, "mdhd");
  if (mdhd.found && mdhd.end - mdhd.payload >= 24) {
    const uint8_t* p = d + mdhd.payload;
    uint32_t timescale;
    uint64_t duration;
    // Version 1 stores its two times in 64 bits, which moves the timescale from byte 12 to 20 and
    // the duration from 16 to 24. A duration of 441000 at a timescale of 44100 is 10 seconds.
    if (p[0] == 1 && mdhd.end - mdhd.payload >= 36) {
      timescale = be32(p + 20);
      duration = be64(p + 24);
    } else {
      timescale = be32(p + 12);
      duration = be32(p + 16);
    }
    if (timescale != 0) facts.duration_seconds = static_cast<double>(duration) / timescale;
  }

  AtomSpan minf = find_atom(d, mdia.payload, mdia.end, "minf");
  if (!minf.found) return false;
  AtomSpan stbl = find_atom(d, minf.payload, minf.end, "stbl");
  if (!stbl.found) return false;
  AtomSpan stsd = find_atom(d, stbl.payload, stbl.end, "stsd");
  // 8 bytes of version, flags and entry count, plus the 36 fixed bytes of the first entry.
  if (!stsd.found || stsd.end - stsd.payload < 44) return false;
  size_t entry = stsd.payload + 8;
  uint32_t entry_size = be32(d + entry);
  if (entry_size < 36 || entry_size > stsd.end - entry) return false;
  const uint8_t* e = d + entry;
  facts.channels = be16(e + 24);
  facts.bits_per_sample = be16(e + 26);
  // This is the whole-number half of a 16.16 value, so it holds at most 65535. A rate such as
  // 96000 does not fit; for ALAC the 32-bit rate in the inner atom replaces it.
  facts.sample_rate = be16(e + 32);
  if (is_id(e + 4, "alac")) {
    facts.codec = "ALAC";
    // The codec's own settings lie in a child atom with the same name as the entry, right after
    // the 36 fixed bytes.
    AtomSpan cfg = find_atom(d, entry + 36, entry + entry_size, "alac");
    if (cfg.found && cfg.end - cfg.payload >= 28) {
      const uint8_t* c = d + cfg.payload;
      facts.bits_per_sample = c[9];
      facts.channels = c[13];
      facts.sample_rate = be32(c + 24);
    }
  } else if (is_id(e + 4, "mp4a")) {
    facts.codec = "AAC";
    facts.bits_per_sample = 0;
  } else {
    facts.codec.assign(reinterpret_cast<const char*>(e + 4), 4);
  }
  // Counts the whole file, tags and pictures included, not just the sound data.
  facts.bytes_per_second = facts.duration_seconds > 0
                               ? truncate_to_u32(file_size / facts.duration_seconds)
                               : 0;
  return facts.sample_rate != 0;
}

}  // namespace library
