/*
 * Builds audio file images in memory as byte strings and runs them through the header and tag
 * reader. Small helpers write integers, chunks, atoms and frames, and the larger builders join
 * their results by plain concatenation. Size fields are taken from the finished payload, so a file
 * is built from the inside out: frames before their tag, chunks before their container.
 * read_image() then wraps the result in a MemoryTrackFile and returns the reader's verdict
 * together with the facts and tags it stored.
 */
#pragma once
// Hand-built file images for the header and tag readers.
#include <cstdint>
#include <string>

#include "server/library/audio_header.h"
#include "server/library/library_index.h"
#include "server/library/track_file.h"

namespace tagtest {

using Bytes = std::string;

// Keeps the low n bytes of v, highest first, so be(0x0102, 3) gives 00 01 02. Positions from the
// ninth byte up are written as 0, because shifting a 64-bit value by 64 or more is undefined;
// flac_picture() uses this for 16 zero bytes.
inline Bytes be(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
  return b;
}
inline Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
  return b;
}
// Seven bits a byte with the top bit clear, so 257 becomes 00 00 02 01. Only the low 28 bits of v
// survive.
inline Bytes syncsafe(uint32_t v) {
  Bytes b;
  for (int s = 21; s >= 0; s -= 7) b += static_cast<char>((v >> s) & 0x7F);
  return b;
}
// The pad byte is not counted: the chunk builders write the size of the unpadded payload.
inline Bytes pad_odd(const Bytes& p) { return p.size() % 2 ? p + '\0' : p; }

inline Bytes riff_chunk(const char* id, const Bytes& payload) {
  return Bytes(id, 4) + le(payload.size(), 4) + pad_odd(payload);
}
inline Bytes aiff_chunk(const char* id, const Bytes& payload) {
  return Bytes(id, 4) + be(payload.size(), 4) + pad_odd(payload);
}
inline Bytes dff_chunk(const char* id, const Bytes& payload) {
  return Bytes(id, 4) + be(payload.size(), 8) + pad_odd(payload);
}
// Unlike the chunk sizes above, an atom's size includes its own 8-byte header.
inline Bytes atom(const char* type, const Bytes& payload) {
  return be(payload.size() + 8, 4) + Bytes(type, 4) + payload;
}

inline Bytes fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                         uint16_t valid_bits = 0) {
  uint16_t align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
  Bytes p = le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
  // The 22 counts the bytes after it: valid bits (2), channel mask (4) and a 16-byte sub-format
  // filled with 'G'.
  if (tag == 0xFFFE) p += le(22, 2) + le(valid_bits, 2) + le(3, 4) + Bytes(16, 'G');
  return p;
}
inline Bytes wav_file(const char* container, const Bytes& chunks) {
  return Bytes(container, 4) + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}

// An ID3v2 frame: 2.2 has 3-character ids and 3-byte sizes.
inline Bytes id3_frame(int version, const std::string& id, const Bytes& data, uint8_t fmt = 0) {
  if (version == 2) return id + be(data.size(), 3) + data;
  // Only 2.4 frame sizes are syncsafe. The two forms differ from 128 bytes of data upward.
  Bytes size = version == 4 ? syncsafe(static_cast<uint32_t>(data.size())) : be(data.size(), 4);
  return id + size + '\0' + static_cast<char>(fmt) + data;
}
// The size covers frames and padding, not the 10-byte header. A caller that sets the footer flag
// must append the footer itself.
inline Bytes id3_tag(int version, const Bytes& frames, uint8_t flags = 0, size_t padding = 0) {
  Bytes body = frames + Bytes(padding, '\0');
  return Bytes("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
         syncsafe(static_cast<uint32_t>(body.size())) + body;
}
// A text frame's data: encoding byte, then the text.
inline Bytes text(uint8_t encoding, const Bytes& t) { return static_cast<char>(encoding) + t; }

inline Bytes jpeg_bytes() { return Bytes("\xFF\xD8\xFF\xE0", 4) + Bytes(28, 'j'); }
inline Bytes png_bytes() { return Bytes("\x89PNG\r\n\x1a\n", 8) + Bytes(24, 'p'); }

// FLAC: "fLaC", STREAMINFO, then the given metadata blocks (type, body); the last one flagged.
inline Bytes flac_streaminfo(uint32_t rate, int channels, int bits, uint64_t samples) {
  // Bytes 10 to 17 pack 20 bits of rate, 3 of channels - 1, 5 of bits - 1 and 36 of samples. For
  // 44100 Hz, stereo, 16 bits they begin 0A C4 42 F0.
  Bytes si(18, '\0');
  si[10] = static_cast<char>(rate >> 12);
  si[11] = static_cast<char>(rate >> 4);
  si[12] = static_cast<char>(((rate & 0xF) << 4) | ((channels - 1) << 1) | ((bits - 1) >> 4));
  si[13] = static_cast<char>((((bits - 1) & 0xF) << 4) | ((samples >> 32) & 0xF));
  Bytes tail = be(samples & 0xFFFFFFFF, 4);
  si.replace(14, 4, tail);
  return si + Bytes(16, '\0');  // MD5
}
inline Bytes flac_block(uint8_t type, const Bytes& body, bool last) {
  return Bytes(1, static_cast<char>(type | (last ? 0x80 : 0))) + be(body.size(), 3) + body;
}
inline Bytes vorbis_block(const std::vector<std::string>& comments) {
  // Lengths here are little-endian, unlike the FLAC block header around them.
  Bytes b = le(6, 4) + "vendor" + le(comments.size(), 4);
  for (const auto& c : comments) b += le(c.size(), 4) + c;
  return b;
}
inline Bytes flac_picture(uint32_t type, const Bytes& image) {
  return be(type, 4) + be(10, 4) + "image/jpeg" + be(0, 4) + be(0, 16) + be(image.size(), 4) + image;
}

// DSF as our generator writes it: DSD, fmt and data chunks, then an optional ID3v2 tag.
inline Bytes dsf_file(uint16_t channels, uint32_t rate, uint64_t samples_per_channel,
                      const Bytes& id3 = {}) {
  const uint32_t block = 4096;
  // Rounds up to whole blocks: 1411200 samples are 176400 bytes, stored as 44 blocks or 180224
  // bytes. The fmt chunk keeps the unrounded sample count.
  uint64_t per_channel = (samples_per_channel / 8 + block - 1) / block * block;
  Bytes data(static_cast<size_t>(per_channel * channels), '\x69');
  uint64_t data_chunk = 12 + data.size();
  uint64_t total = 28 + 52 + data_chunk + id3.size();
  // The tag's offset from the start of the file, or 0 when there is none.
  uint64_t meta = id3.empty() ? 0 : 28 + 52 + data_chunk;
  Bytes f = Bytes("DSD ") + le(28, 8) + le(total, 8) + le(meta, 8);
  f += Bytes("fmt ") + le(52, 8) + le(1, 4) + le(0, 4) + le(channels == 1 ? 1 : 2, 4) +
       le(channels, 4) + le(rate, 4) + le(1, 4) + le(samples_per_channel, 8) + le(block, 4) + le(0, 4);
  f += Bytes("data") + le(data_chunk, 8) + data;
  return f + id3;
}

// DSDIFF with FVER, PROP (FS, CHNL, CMPR), then the sound data chunk and extra chunks.
inline Bytes dff_file(uint32_t rate, uint16_t channels, const Bytes& sound_chunk,
                      const Bytes& extra = {}) {
  Bytes chnl = be(channels, 2);
  const char* ids[] = {"SLFT", "SRGT", "C   ", "LFE ", "LS  ", "RS  "};
  for (int i = 0; i < channels; ++i) chnl += Bytes(ids[i % 6], 4);
  Bytes cmpr = Bytes("DSD ") + static_cast<char>(14) + "not compressed";
  Bytes prop = Bytes("SND ") + dff_chunk("FS  ", be(rate, 4)) + dff_chunk("CHNL", chnl) +
               dff_chunk("CMPR", cmpr);
  Bytes body = Bytes("DSD ") + dff_chunk("FVER", be(0x01050000, 4)) + dff_chunk("PROP", prop) +
               sound_chunk + extra;
  return Bytes("FRM8") + be(body.size(), 8) + body;
}

// A failed read can still leave facts here, and tests compare those too.
struct ReadResult {
  bool ok = false;
  library::AudioFacts facts;
  library::TrackTags tags;
};
// Reads an image as a file of `claimed_size` bytes (its real size when 0).
inline ReadResult read_image(const Bytes& image, uint32_t type, uint64_t claimed_size = 0) {
  ReadResult r;
  library::MemoryTrackFile f(image.data(), image.size());
  r.ok = library::read_audio_header_from(f, type, claimed_size ? claimed_size : image.size(),
                                         r.facts, r.tags);
  return r;
}

}  // namespace tagtest
