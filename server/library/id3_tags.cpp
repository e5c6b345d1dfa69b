/*
 * Reads ID3v2 and ID3v1 blocks of a track file into one TrackTags record. read_id3v2_tags checks
 * the tag header, then walks the frames: text goes through apply_id3v2_frame, while a picture is
 * recorded only by its offset and size in the file. Track and disc numbers are set only while they
 * are still zero, so the order in which tags are read decides which value stays. Damaged structure
 * ends the read without an error, and whatever was gathered before it is kept.
 */
#include "server/library/id3_tags.h"

#include <algorithm>
#include <cstring>

#include "server/library/byte_order.h"
#include "server/library/tag_fields.h"
#include "shared/ini/ini_text.h"

namespace library {

namespace {
// A tag that needs its unsynchronisation undone as a whole is held in memory, and is skipped
// entirely when larger than this.
constexpr uint64_t kMaxUnsyncCopy = 0x1000000;  // 16 MiB
constexpr int kMaxFrames = 4096;
constexpr size_t kMaxTextFrame = 65536;
// Encoding, image format, type and description of a picture must end within this many bytes, or
// the picture is ignored.
constexpr size_t kPictureHeadRead = 1024;
constexpr uint64_t kId3v1Size = 128;

// Version 2.2 frames we read, by their later four-character names.
const char* map_v22_id(const uint8_t* id) {
  static const char* const kMap[][2] = {
      {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TP2", "TPE2"},
      {"TCO", "TCON"}, {"TCM", "TCOM"}, {"TYE", "TYER"}, {"TRK", "TRCK"},
      {"TPA", "TPOS"}, {"TXX", "TXXX"}, {"PIC", "APIC"},
  };
  for (const auto& m : kMap)
    if (std::memcmp(id, m[0], 3) == 0) return m[1];
  return nullptr;
}

// The first byte selects the encoding. The data must not be empty, or the size below would wrap
// around; apply_id3v2_frame checks this first. Value 3 (UTF-8) and unknown values pass through
// undecoded.
std::string decode_text(const std::string& data) {
  auto* p = reinterpret_cast<const uint8_t*>(data.data()) + 1;
  size_t n = data.size() - 1;
  switch (static_cast<uint8_t>(data[0])) {
    case 0: return latin1_to_utf8(p, n);
    case 1: return utf16_to_utf8(p, n, false);
    case 2: return utf16_to_utf8(p, n, true);
    default: return data.substr(1);
  }
}

// Where the image bytes begin in the first bytes of an APIC/PIC frame; 0 when unknown.
size_t picture_data_start(const uint8_t* d, size_t n, int version, uint8_t& picture_type) {
  if (n < 4) return 0;
  size_t p;
  // Version 2.2 has a fixed three-byte image format after the encoding byte; later versions have a
  // NUL-terminated MIME type. With "image/png" the NUL is at 10 and the picture type at 11.
  if (version == 2) {
    p = 4;
  } else {
    const void* nul = std::memchr(d + 1, 0, n - 1);
    if (!nul) return 0;
    p = static_cast<size_t>(static_cast<const uint8_t*>(nul) - d) + 1;
  }
  if (p >= n) return 0;
  picture_type = d[p];
  size_t desc = p + 1;
  if (d[0] == 1 || d[0] == 2) {
    // Steps by whole UTF-16 units. The bytes 41 00 00 00 are a little-endian "A" and its
    // terminator; a bytewise search would match one byte early.
    for (size_t k = desc; k + 1 < n; k += 2)
      if (d[k] == 0 && d[k + 1] == 0) return k + 2;
  } else {
    for (size_t k = desc; k < n; ++k)
      if (d[k] == 0) return k + 1;
  }
  return 0;
}
}  // namespace

const std::vector<std::string>& id3v1_genre_names() {
  static const std::vector<std::string> names = {
      "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
      "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock",
      "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack",
      "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
      "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
      "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
      "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
      "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta",
      "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret",
      "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
      "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
  };
  return names;
}

// Compacts in place. The write position never passes the read position, so the byte before the
// current one still holds its input value: FF 00 00 becomes FF 00, not FF.
void remove_unsynchronisation(std::string& bytes) {
  size_t w = 0;
  for (size_t r = 0; r < bytes.size(); ++r) {
    if (bytes[r] == '\0' && w > 0 && static_cast<uint8_t>(bytes[r - 1]) == 0xFF) continue;
    bytes[w++] = bytes[r];
  }
  bytes.resize(w);
}

std::string id3_genre_text(const std::string& value) {
  std::string t = trim_whitespace(value);
  if (t == "RX") return "Remix";
  if (t == "CR") return "Cover";
  bool paren = !t.empty() && t[0] == '(';
  size_t i = paren ? 1 : 0, digits_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == digits_start) return t;
  std::string digits = t.substr(digits_start, i - digits_start);
  if (paren) {
    if (i >= t.size() || t[i] != ')') return t;
    ++i;
  }
  std::string rest = trim_whitespace(t.substr(i));
  // Text behind a bare number makes it an ordinary name, so "80s" stays whole; behind a
  // parenthesised number the text replaces the number.
  if (!rest.empty()) return paren ? rest : t;
  size_t n = 0;
  // Capping at 1000 keeps long digit strings from overflowing while still leaving them outside the
  // table, where the text is returned unmapped.
  for (char c : digits) n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), 1000);
  return n < id3v1_genre_names().size() ? id3v1_genre_names()[n] : t;
}

void apply_id3v2_frame(TrackTags& tags, const std::string& id, const std::string& data) {
  if (data.empty()) return;
  std::vector<std::string> values = split_nul_values(decode_text(data));
  // The first value is the field's name and the second its content; a frame without both is
  // dropped.
  if (id == "TXXX") {
    if (values.size() >= 2) set_tag_field(tags, values[0], values[1]);
    return;
  }
  if (values.empty()) return;
  const std::string& first = values[0];
  auto each = [&values](std::vector<std::string>& list) {
    for (const auto& v : values) add_list_value(list, v);
  };
  if (id == "TIT2") set_text_if_empty(tags.title, first);
  else if (id == "TALB") set_text_if_empty(tags.album, first);
  else if (id == "TPE1") each(tags.artists);
  else if (id == "TPE2") each(tags.album_artists);
  else if (id == "TCOM") each(tags.composers);
  else if (id == "TCON") {
    for (const auto& v : values) add_list_value(tags.genres, id3_genre_text(v));
  } else if (id == "TDRC" || id == "TYER" || id == "TDOR" || id == "TORY")
    set_text_if_empty(tags.date, first);
  else if (id == "TRCK") {
    if (tags.track_number == 0) tags.track_number = parse_leading_number(first);
  } else if (id == "TPOS") {
    if (tags.disc_number == 0) tags.disc_number = parse_leading_number(first);
  } else if (id == "TPE3") each(tags.more.edit().conductors);
  else if (id == "TPUB") set_text_if_empty(tags.more.edit().publisher, first);
  else if (id == "TSST") set_text_if_empty(tags.more.edit().disc_subtitle, first);
  else if (id == "MVNM") set_text_if_empty(tags.more.edit().movement_name, first);
  else if (id == "MVIN") set_text_if_empty(tags.more.edit().movement, first);
  else if (id == "TIPL" || id == "TMCL" || id == "IPLS") {
    // Values alternate between role and person: "violin", "Ann" is stored as "violin: Ann". A last
    // role without a person is ignored.
    for (size_t k = 0; k + 1 < values.size(); k += 2) {
      const std::string& role = values[k];
      const std::string& person = values[k + 1];
      add_list_value(tags.more.edit().involved_people, role.empty() ? person : role + ": " + person);
      if (id == "TMCL") add_list_value(tags.more.edit().instruments, role);
    }
  }
}

void read_id3v2_tags(const TrackFile& file, uint64_t offset, uint64_t file_size, TrackTags& tags) {
  uint8_t h[10];
  if (!file.read_at(offset, h, sizeof h)) return;
  if (std::memcmp(h, "ID3", 3) != 0) return;
  int version = h[3];
  if (version < 2 || version > 4) return;
  uint8_t flags = h[5];
  // Size bytes carry seven bits each, so a set top bit means this is no valid header.
  for (int i = 6; i < 10; ++i)
    if (h[i] >= 0x80) return;
  if (version == 2 && (flags & 0x40)) return;  // compressed 2.2 tag
  if (offset >= file_size) return;

  // Tag positions count from the start of the tag, not of the file. Size bytes 00 00 02 01 give 2
  // * 128 + 1 = 257, so the end is 267.
  uint64_t tag_end = 10 + uint64_t{syncsafe32(h + 6)};
  if (tag_end > file_size - offset) tag_end = file_size - offset;

  // Up to version 2.3 unsynchronisation covers the whole tag and frame sizes count the restored
  // bytes, so it must be undone before walking the frames. Version 2.4 handles it frame by frame.
  const bool whole_unsync = (version == 2 || version == 3) && (flags & 0x80);
  std::string copy;
  if (whole_unsync) {
    if (tag_end > kMaxUnsyncCopy) return;
    copy.resize(static_cast<size_t>(tag_end));
    if (!file.read_at(offset, copy.data(), copy.size())) return;
    std::string body = copy.substr(10);
    remove_unsynchronisation(body);
    copy.resize(10);
    copy += body;
    tag_end = copy.size();
  }
  // Bytes at a tag position, from the de-unsynchronised copy when there is one.
  auto get = [&](uint64_t pos, void* buf, size_t len) {
    if (whole_unsync) {
      if (pos > copy.size() || len > copy.size() - pos) return false;
      std::memcpy(buf, copy.data() + pos, len);
      return true;
    }
    return file.read_at(offset + pos, buf, len);
  };

  uint64_t pos = 10;
  if ((flags & 0x40) && version >= 3) {
    uint8_t x[4];
    if (!get(10, x, 4)) return;
    // The 2.3 size leaves out its own four bytes, the 2.4 size includes them: a size of 6 puts the
    // first frame at 20 or at 16.
    pos = version == 3 ? 10 + 4 + uint64_t{be32(x)} : 10 + uint64_t{syncsafe32(x)};
  }

  const uint64_t header_size = version == 2 ? 6 : 10;
  bool have_front = false;
  for (int n = 0; n < kMaxFrames && pos + header_size <= tag_end; ++n) {
    uint8_t fh[10];
    if (!get(pos, fh, header_size)) return;
    if (fh[0] == 0) return;  // padding
    std::string id;
    uint64_t size;
    uint8_t fmt = 0;
    if (version == 2) {
      const char* mapped = map_v22_id(fh);
      // An unmapped 2.2 frame keeps an empty id; its size is still read so that the walk can step
      // over it.
      if (mapped) id = mapped;
      size = be24(fh + 3);
    } else {
      id.assign(reinterpret_cast<const char*>(fh), 4);
      size = version == 3 ? be32(fh + 4) : syncsafe32(fh + 4);
      fmt = fh[9];
    }
    uint64_t next = pos + header_size + size;
    if (next > tag_end) return;

    int64_t data_start = static_cast<int64_t>(pos + header_size);
    int64_t data_size = static_cast<int64_t>(size);
    bool frame_unsync = version == 4 && ((fmt & 0x02) || (flags & 0x80));
    bool skip = false;
    if (version == 4) {
      // Compressed or encrypted frames are not decoded.
      if (fmt & 0x0C) skip = true;
      if (fmt & 0x40) { data_start += 1; data_size -= 1; }
      // A four-byte length precedes the content, so a 20-byte frame has 16 bytes left.
      if (fmt & 0x01) { data_start += 4; data_size -= 4; }
    } else if (version == 3) {
      if (fmt & 0xC0) skip = true;
      if (fmt & 0x20) { data_start += 1; data_size -= 1; }
    }
    // The sizes are signed so that prefixes longer than the frame show up here: 2 - 4 gives -2.
    if (data_size <= 0 || data_size > static_cast<int64_t>(size)) skip = true;

    if (!skip && !id.empty()) {
      bool text = (id.size() == 4 && id[0] == 'T') || id == "MVNM" || id == "MVIN" || id == "IPLS";
      if (text) {
        std::string data(std::min<size_t>(static_cast<size_t>(data_size), kMaxTextFrame), '\0');
        if (get(static_cast<uint64_t>(data_start), data.data(), data.size())) {
          if (frame_unsync) remove_unsynchronisation(data);
          apply_id3v2_frame(tags, id, data);
        }
      } else if (id == "APIC" && !whole_unsync && !frame_unsync) {
        // The picture is served straight from the file, so only plain bytes will do.
        uint8_t head[kPictureHeadRead];
        size_t want = std::min<size_t>(static_cast<size_t>(data_size), sizeof head);
        uint8_t type = 0;
        if (file.read_at(offset + data_start, head, want)) {
          size_t w = picture_data_start(head, want, version, type);
          if (w != 0 && static_cast<int64_t>(w) < data_size)
            set_embedded_picture(file, tags, have_front, type == 3, offset + data_start + w,
                                 static_cast<uint64_t>(data_size) - w);
        }
      }
    }
    // Advances by the declared size, whatever was skipped or cut short inside the frame.
    pos = next;
  }
}

void read_id3v1_tag(const TrackFile& file, uint64_t file_size, TrackTags& tags) {
  if (file_size < kId3v1Size) return;
  uint8_t b[kId3v1Size];
  if (!file.read_at(file_size - kId3v1Size, b, sizeof b)) return;
  if (std::memcmp(b, "TAG", 3) != 0) return;
  auto field = [&b](size_t at, size_t width) {
    size_t n = 0;
    while (n < width && b[at + n] != 0) ++n;
    return trim_whitespace(latin1_to_utf8(b + at, n));
  };
  TrackTags v1;
  set_text_if_empty(v1.title, field(3, 30));
  add_list_value(v1.artists, field(33, 30));
  set_text_if_empty(v1.album, field(63, 30));
  set_text_if_empty(v1.date, field(93, 4));
  // ID3v1.1 keeps the track number in the last comment byte, marked by a zero before it.
  if (b[125] == 0 && b[126] != 0) v1.track_number = b[126];
  if (b[127] < id3v1_genre_names().size()) add_list_value(v1.genres, id3v1_genre_names()[b[127]]);
  merge_missing_tags(tags, v1);
}

}  // namespace library
