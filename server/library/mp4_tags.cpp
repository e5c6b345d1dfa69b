/*
 * Fills a TrackTags from the item list of an MP4 file, reading atom by atom from the file instead
 * of loading moov. read_mp4_tags descends with find_atom_in_file to ilst and walks its items; an
 * item's value sits in a child data atom, behind 8 bytes that are skipped. The item type then
 * selects the field to set. A missing container, a failed item header read or a bad item size ends
 * the work, and tags set up to then stay.
 */
#include "server/library/mp4_tags.h"

#include <algorithm>

#include "server/library/byte_order.h"
#include "server/library/id3_tags.h"
#include "server/library/tag_fields.h"

namespace library {

namespace {
constexpr int kMaxAtoms = 4096;
constexpr int kMaxItems = 4096;
constexpr uint64_t kMaxValue = 65536;
constexpr uint64_t kMinNamePayload = 5;
constexpr uint64_t kMaxNamePayload = 255;

// `ok` tells a stored zero from a value that is too short or cannot be read; both return 0.
uint16_t value_u16(const TrackFile& file, uint64_t at, uint64_t length, uint64_t skip, bool& ok) {
  uint8_t b[2];
  ok = length >= skip + 2 && file.read_at(at + skip, b, 2);
  return ok ? be16(b) : 0;
}
}  // namespace

// Treats sizes 0 and 1 as find_atom does, but reads each header from the file. The atom limit
// bounds the number of reads when a range is filled with tiny atoms. A failed read gives the same
// result as a missing atom.
FileAtom find_atom_in_file(const TrackFile& file, uint64_t start, uint64_t end, const char* type) {
  uint64_t pos = start;
  for (int n = 0; n < kMaxAtoms && pos <= end && end - pos >= 8; ++n) {
    uint8_t h[16];
    if (!file.read_at(pos, h, 8)) return {};
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (!file.read_at(pos, h, 16)) return {};
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || size > end - pos) return {};
    if (is_id(h + 4, type)) return {true, pos + header, pos + size};
    pos += size;
  }
  return {};
}

std::string read_atom_value(const TrackFile& file, uint64_t offset, uint64_t length) {
  // The length is cut before the allocation, so a huge claimed size costs at most 64 KiB.
  std::string v(static_cast<size_t>(std::min(length, kMaxValue)), '\0');
  if (!file.read_at(offset, v.data(), v.size())) return {};
  return v;
}

void read_mp4_tags(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  FileAtom moov = find_atom_in_file(file, 0, file_size, "moov");
  if (!moov.found) return;
  FileAtom udta = find_atom_in_file(file, moov.payload, moov.end, "udta");
  if (!udta.found) return;
  FileAtom meta = find_atom_in_file(file, udta.payload, udta.end, "meta");
  if (!meta.found) return;
  // A full box has 4 bytes of version and flags; some writers leave them out.
  uint64_t children = meta.payload;
  uint8_t mh[8];
  // Without version and flags, the payload starts with the hdlr child: its size in bytes 0 to 3
  // and its name in bytes 4 to 7. Another name there means that the children start 4 bytes later.
  if (file.read_at(meta.payload, mh, sizeof mh) && !is_id(mh + 4, "hdlr")) children += 4;
  FileAtom ilst = find_atom_in_file(file, children, meta.end, "ilst");
  if (!ilst.found) return;

  bool have_front = false;
  uint64_t pos = ilst.payload;
  for (int n = 0; n < kMaxItems && pos + 8 <= ilst.end; ++n) {
    uint8_t ih[8];
    if (!file.read_at(pos, ih, sizeof ih)) return;
    uint64_t size = be32(ih);
    // Items are read with 32-bit sizes only, so the special sizes 0 and 1 are refused here too.
    // The check also keeps item_end within the list.
    if (size < 8 || size > ilst.end - pos) return;
    uint64_t item_end = pos + size;
    std::string type(reinterpret_cast<const char*>(ih + 4), 4);

    // A free-form item carries its field name in a name atom, after 4 bytes of version and flags.
    // A payload of 5 bytes is therefore the shortest usable one, a name of one character.
    if (type == "----") {
      FileAtom name = find_atom_in_file(file, pos + 8, item_end, "name");
      FileAtom data = find_atom_in_file(file, pos + 8, item_end, "data");
      uint64_t name_len = name.end - name.payload;
      if (name.found && data.found && name_len >= kMinNamePayload && name_len <= kMaxNamePayload &&
          data.end - data.payload >= 8) {
        std::string field(static_cast<size_t>(name_len - 4), '\0');
        uint64_t value_len = std::min(data.end - data.payload - 8, kMaxValue);
        std::string value(static_cast<size_t>(value_len), '\0');
        if (file.read_at(name.payload + 4, field.data(), field.size()) &&
            file.read_at(data.payload + 8, value.data(), value.size()))
          set_tag_field(tags, field, value);
      }
    } else {
      FileAtom data = find_atom_in_file(file, pos + 8, item_end, "data");
      if (data.found && data.end - data.payload >= 8) {
        uint64_t at = data.payload + 8;
        uint64_t len = data.end - at;
        // Deferred, so that the value is read only in a branch that wants text.
        auto text = [&] { return read_atom_value(file, at, len); };
        bool ok;
        // Some literals below are split after \xA9 because a hex escape swallows the hex digits
        // that follow: in "\xA9" "alb" the a would otherwise become part of the escape.
        if (type == "\xA9nam") set_text_if_empty(tags.title, text());
        else if (type == "\xA9" "alb") set_text_if_empty(tags.album, text());
        else if (type == "\xA9" "ART") add_list_value(tags.artists, text());
        else if (type == "aART") add_list_value(tags.album_artists, text());
        else if (type == "\xA9gen") add_list_value(tags.genres, text());
        else if (type == "\xA9wrt") add_list_value(tags.composers, text());
        else if (type == "\xA9" "day") set_text_if_empty(tags.date, text());
        else if (type == "\xA9wrk") set_text_if_empty(tags.more.edit().work, text());
        else if (type == "\xA9mvn") set_text_if_empty(tags.more.edit().movement_name, text());
        else if (type == "\xA9mvi") {
          uint16_t v = value_u16(file, at, len, 0, ok);
          if (ok && v != 0) set_text_if_empty(tags.more.edit().movement, std::to_string(v));
        } else if (type == "gnre") {
          // The stored number counts from 1, so 1 selects the first name in the list; 0 and
          // numbers past its end are ignored.
          uint16_t v = value_u16(file, at, len, 0, ok);
          if (ok && v >= 1 && v <= id3v1_genre_names().size())
            add_list_value(tags.genres, id3v1_genre_names()[v - 1]);
        } else if (type == "trkn" || type == "disk") {
          // The number is in bytes 2 and 3, with the total after it: 00 00 00 05 00 0C is track 5
          // of 12, and the 12 is not used. A later item overwrites an earlier one here.
          uint16_t v = len >= 4 ? value_u16(file, at, len, 2, ok) : (ok = false, 0);
          if (ok) (type == "trkn" ? tags.track_number : tags.disc_number) = v;
        } else if (type == "covr") {
          set_embedded_picture(file, tags, have_front, true, at, len);
        }
      }
    }
    pos = item_end;
  }
}

}  // namespace library
