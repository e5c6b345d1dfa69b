/*
 * Picks a walker for the audio type, which steps through the file's chunks or blocks by the sizes
 * they declare and hands tag data to the ID3, MP4, WAV or Vorbis comment readers. The walkers here
 * check each read before using its bytes, so a cut-off file ends a walk early and keeps what was
 * found before. For FLAC, a leading ID3v2 tag goes into a record of its own that is merged last.
 * read_tags finishes by stripping trailing NULs.
 */
#include "server/library/tag_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include "server/library/byte_order.h"
#include "server/library/id3_tags.h"
#include "server/library/mp4_tags.h"
#include "server/library/tag_fields.h"
#include "server/library/wav_tags.h"

namespace library {

namespace {
constexpr int kMaxChunks = 1024;
constexpr int kMaxFlacBlocks = 1024;
constexpr uint32_t kMaxVorbisBlock = 0x400000;  // 4 MiB
// The eight 32-bit fields of a PICTURE block take 32 bytes even when its strings and data are
// empty.
constexpr uint32_t kMinPictureBlock = 32;
constexpr uint8_t kBlockVorbisComment = 4;
constexpr uint8_t kBlockPicture = 6;
constexpr uint32_t kFrontCover = 3;

void read_aiff_id3_chunks(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= file_size; ++n) {
    uint8_t ch[8];
    if (!file.read_at(offset, ch, sizeof ch)) return;
    uint32_t size = be32(ch + 4);
    if (is_id(ch, "ID3 ") || is_id(ch, "id3 ")) read_id3v2_tags(file, offset + 8, file_size, tags);
    // Chunks are padded to even length: a size of 5 moves on by 8 + 5 + 1 bytes.
    offset = offset + 8 + size + (size & 1);
  }
}

void read_dsdiff_id3_chunks(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  // Past the form header: a 4-byte id, a 64-bit size and a 4-byte form type.
  uint64_t offset = 16;
  for (int n = 0; n < kMaxChunks && offset + 12 <= file_size; ++n) {
    uint8_t ch[12];
    if (!file.read_at(offset, ch, sizeof ch)) return;
    uint64_t size = be64(ch + 4);
    if (is_id(ch, "ID3 ")) read_id3v2_tags(file, offset + 12, file_size, tags);
    offset = add_sat(add_sat(offset + 12, size), size & 1);
  }
}

void read_dsf_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  uint8_t h[28];
  if (!file.read_at(0, h, sizeof h) || !is_id(h, "DSD ")) return;
  uint64_t pointer = le64(h + 20);
  // 0 means no tag. The 10 is the length of an ID3v2 header; testing file_size first keeps the
  // subtraction from wrapping.
  if (pointer != 0 && file_size >= 10 && pointer <= file_size - 10)
    read_id3v2_tags(file, pointer, file_size, tags);
}

// One PICTURE block: where its image data lies, when it lies inside the block.
void read_flac_picture(const TrackFile& file, uint64_t block, uint32_t length, TrackTags& tags,
                       bool& have_front) {
  const uint64_t end = block + 4 + length;
  uint8_t b[8];
  if (!file.read_at(block + 4, b, 8)) return;
  uint32_t type = be32(b);
  // With a 10-byte MIME string and no description, the description length is at block + 22, the
  // data length at block + 42 and the data at block + 46.
  uint64_t pos = block + 12 + uint64_t{be32(b + 4)};  // behind the MIME string
  if (pos + 4 > end || !file.read_at(pos, b, 4)) return;
  pos += 4 + uint64_t{be32(b)} + 16;  // description, width, height, depth, colours
  if (pos + 4 > end || !file.read_at(pos, b, 4)) return;
  uint64_t data_len = be32(b);
  uint64_t data = pos + 4;
  if (data + data_len > end) return;
  set_embedded_picture(file, tags, have_front, type == kFrontCover, data, data_len);
}
}  // namespace

void parse_vorbis_comments(const uint8_t* bytes, size_t length, TrackTags& tags) {
  if (length < 8) return;
  uint64_t vendor = le32(bytes);
  if (vendor + 8 > length) return;
  uint32_t count = le32(bytes + 4 + vendor);
  size_t pos = static_cast<size_t>(vendor) + 8;
  // pos never exceeds length, so length - pos cannot wrap. A count that is too high ends at the
  // first entry that does not fit.
  for (uint32_t i = 0; i < count; ++i) {
    if (length - pos < 4) return;
    uint32_t len = le32(bytes + pos);
    pos += 4;
    if (len > length - pos) return;
    std::string comment(reinterpret_cast<const char*>(bytes + pos), len);
    pos += len;
    auto eq = comment.find('=');
    // Splits at the first '=', so a value may contain more of them.
    if (eq != std::string::npos) set_tag_field(tags, comment.substr(0, eq), comment.substr(eq + 1));
  }
}

void read_flac_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  TrackTags id3;
  uint64_t start = 0;
  uint8_t h[10];
  if (file.read_at(0, h, sizeof h) && std::memcmp(h, "ID3", 3) == 0 && h[6] < 0x80 &&
      h[7] < 0x80 && h[8] < 0x80 && h[9] < 0x80) {
    // Syncsafe bytes carry 7 bits each: 00 00 02 01 is 257, so the stream starts at 267, or at 277
    // when flag 0x10 announces a footer.
    start = 10 + uint64_t{syncsafe32(h + 6)} + ((h[5] & 0x10) ? 10 : 0);
    read_id3v2_tags(file, 0, file_size, id3);
  }
  uint8_t magic[4];
  if (file.read_at(start, magic, 4) && is_id(magic, "fLaC")) {
    bool have_front = false;
    uint64_t block = start + 4;
    for (int n = 0; n < kMaxFlacBlocks; ++n) {
      uint8_t bh[4];
      if (!file.read_at(block, bh, 4)) break;
      bool last = bh[0] & 0x80;
      uint8_t type = bh[0] & 0x7F;
      uint32_t length = be24(bh + 1);
      uint64_t next = block + 4 + length;
      if (type == kBlockVorbisComment && length <= kMaxVorbisBlock && next <= file_size) {
        std::vector<uint8_t> body(length);
        if (file.read_at(block + 4, body.data(), body.size()))
          parse_vorbis_comments(body.data(), body.size(), tags);
      } else if (type == kBlockPicture && length >= kMinPictureBlock) {
        read_flac_picture(file, block, length, tags, have_front);
      }
      if (last || next >= file_size) break;
      block = next;
    }
  }
  // Merged last, so the stream's own values win; the ID3 picture is used only when tags still has
  // none.
  merge_missing_tags(tags, id3);
}

void read_tags(const TrackFile& file, uint32_t audio_type, uint64_t file_size, TrackTags& tags) {
  switch (audio_type) {
    case kAudioWav: read_wav_tags(file, file_size, tags); break;
    case kAudioFlac: read_flac_tags(file, file_size, tags); break;
    case kAudioAiff: read_aiff_id3_chunks(file, file_size, tags); break;
    case kAudioDsf: read_dsf_tags(file, file_size, tags); break;
    case kAudioDsdiff: read_dsdiff_id3_chunks(file, file_size, tags); break;
    case kAudioMp3: {
      read_id3v2_tags(file, 0, file_size, tags);
      read_id3v1_tag(file, file_size, tags);
      break;
    }
    case kAudioMp4: read_mp4_tags(file, file_size, tags); break;
    default: return;
  }
  strip_trailing_nuls(tags);
}

}  // namespace library
