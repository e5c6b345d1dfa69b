/*
 * Reads the tags of a WAVE file in one walk over its chunks. ID3 chunks go straight into the
 * caller's tags, while INFO texts gather in a separate set that is merged once the walk is over.
 */
#include "server/library/wav_tags.h"

#include <cstring>
#include <string>
#include <vector>

#include "server/library/byte_order.h"
#include "server/library/id3_tags.h"
#include "server/library/tag_fields.h"
#include "server/library/text_convert.h"
#include "server/library/wav_chunks.h"

namespace library {

namespace {
constexpr int kMaxChunks = 1024;
constexpr uint32_t kMaxListChunk = 0x400000;  // 4 MiB

const char* info_field_name(const uint8_t* id) {
  static const char* const kMap[][2] = {
      {"INAM", "TITLE"}, {"IART", "ARTIST"},      {"IPRD", "ALBUM"},       {"IGNR", "GENRE"},
      {"ICRD", "DATE"},  {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"}, {"IMUS", "COMPOSER"},
  };
  for (const auto& m : kMap)
    if (is_id(id, m[0])) return m[1];
  return nullptr;
}
}  // namespace

void read_riff_info_tags(const uint8_t* bytes, size_t length, TrackTags& tags) {
  if (length < 12) return;
  size_t pos = 4;
  while (pos + 8 <= length) {
    uint32_t size = le32(bytes + pos + 4);
    // Subtracting cannot wrap, since the loop has checked pos + 8, whereas adding a huge size to
    // pos could. Fields stored before a damaged one are kept.
    if (size > length - pos - 8) return;
    const uint8_t* text = bytes + pos + 8;
    size_t n = 0;
    while (n < size && text[n] != 0) ++n;
    std::string value(reinterpret_cast<const char*>(text), n);
    // Older writers put the ANSI code page's bytes here; those are rarely valid UTF-8.
    if (!is_valid_utf8(value)) value = latin1_to_utf8(text, n);
    if (const char* name = info_field_name(bytes + pos)) set_tag_field(tags, name, value);
    // Sub-chunks start at even offsets: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    pos = pos + 8 + size + (size & 1);
  }
}

void read_wav_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  uint8_t h[12];
  if (!file.read_at(0, h, sizeof h) || !is_id(h + 8, "WAVE")) return;
  // Kept apart because a LIST chunk may come before the ID3 chunk; merging at the end gives ID3
  // precedence in either order.
  TrackTags info;
  walk_wav_chunks(file, file_size, kMaxChunks, [&](const WavChunk& c) {
    if (is_id(c.id, "ID3 ") || is_id(c.id, "id3 ")) {
      read_id3v2_tags(file, c.payload, file_size, tags);
    } else if (is_id(c.id, "LIST") && c.size >= 4 && c.size <= kMaxListChunk && c.size <= file_size - c.payload) {
      std::vector<uint8_t> payload(static_cast<size_t>(c.size));
      if (file.read_at(c.payload, payload.data(), payload.size()) && is_id(payload.data(), "INFO"))
        read_riff_info_tags(payload.data(), payload.size(), info);
    }
    return true;
  });
  merge_missing_tags(tags, info);
}

}  // namespace library
