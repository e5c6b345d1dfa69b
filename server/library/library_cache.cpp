/*
 * Turns an index into one flat byte image and back, for the cache file. CacheWriter appends
 * numbers lowest byte first and puts a 32-bit count before each text or list; the rd functions
 * walk the same bytes through a CacheReader. Nothing in the image names a field, so write_entry
 * and the entry readers must agree on order and width. A failed read clears the reader's ok flag
 * and later reads yield zero or empty values, so read_library_cache_image judges the whole image
 * at the end. Albums and views are not stored; whoever loads the index has to build them again.
 */
#include "server/library/library_cache.h"

#include <cstring>

#include "platform/fs/files.h"
#include "server/library/text_convert.h"
#include "shared/bytes/byte_order.h"

namespace library {

namespace {

constexpr uint64_t kMaxCacheBytes = 0x7FFFFFFF;

class CacheWriter {
 public:
  std::string out;
  void u8(uint8_t v) { out += static_cast<char>(v); }
  void u16(uint16_t v) { num(v, 2); }
  void u32(uint32_t v) { num(v, 4); }
  void u64(uint64_t v) { num(v, 8); }
  // Stores the bit pattern, so the duration comes back exactly, with no rounding through text.
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out += s;
  }
  // The count is in UTF-16 units, not bytes: "ab" becomes 02 00 00 00, then 61 00 62 00. rd_wide
  // doubles it to find the byte length.
  void wide(const std::string& utf8) {
    std::u16string w = utf8_to_wide(utf8);
    u32(static_cast<uint32_t>(w.size()));
    for (char16_t c : w) u16(c);
  }
  void list(const std::vector<std::string>& l) {
    u32(static_cast<uint32_t>(l.size()));
    for (const std::string& s : l) text(s);
  }
  void ids(const std::vector<uint64_t>& l) {
    u32(static_cast<uint32_t>(l.size()));
    for (uint64_t v : l) u64(v);
  }

 private:
  // Shifting rather than copying memory keeps the file the same on any host: 0x0102 in two bytes
  // is written as 02 01.
  void num(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
};

// Checks that n bytes are left but does not move the reader; the caller does that. Subtracting
// from size instead of adding to pos keeps a huge n from wrapping round, and holds as long as pos
// never passes size. Once ok is false it stays false.
bool take(CacheReader& r, size_t n) {
  if (!r.ok || r.size - r.pos < n) {
    r.ok = false;
    return false;
  }
  return true;
}

// A zero from this or the wider reads can be a stored value or a failure; only r.ok tells them
// apart.
uint8_t rd8(CacheReader& r) {
  if (!take(r, 1)) return 0;
  return r.data[r.pos++];
}
uint16_t rd16(CacheReader& r) {
  if (!take(r, 2)) return 0;
  r.pos += 2;
  return le16(r.data + r.pos - 2);
}
uint32_t rd32(CacheReader& r) {
  if (!take(r, 4)) return 0;
  r.pos += 4;
  return le32(r.data + r.pos - 4);
}
uint64_t rd64(CacheReader& r) {
  if (!take(r, 8)) return 0;
  r.pos += 8;
  return le64(r.data + r.pos - 8);
}

// True, and the reader moved past them, when the next n bytes are all zero: the counts
// and lengths of fields that most entries leave empty.
bool skip_zeros(CacheReader& r, size_t n) {
  // After a failed read left() is 0, so this returns false and the caller takes its ordinary path,
  // which then reads nothing.
  if (r.left() < n) return false;
  const uint8_t* p = r.data + r.pos;
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  // The reader has not moved yet, so the caller can parse the same bytes field by field.
  if (any != 0) return false;
  r.pos += n;
  return true;
}

double rd_f64(CacheReader& r) {
  uint64_t bits = rd64(r);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string rd_text(CacheReader& r) {
  uint32_t n = rd32(r);
  // The length comes from the file, so it is checked before any text of that size is allocated.
  if (!take(r, n)) return {};
  std::string s(reinterpret_cast<const char*>(r.data + r.pos), n);
  r.pos += n;
  return s;
}

std::string rd_wide(CacheReader& r) {
  uint32_t n = rd32(r);
  // Halving what is left avoids doubling n, which could wrap in 32 bits: 0x80000001 doubled would
  // pass as 2. With 7 bytes left, at most 3 units are accepted.
  if (!r.ok || n > r.left() / 2) {
    r.ok = false;
    return {};
  }
  // Paths are mostly ASCII: those skip the UTF-16 text and its conversion.
  const uint8_t* p = r.data + r.pos;
  bool ascii = true;
  // A unit is ASCII when its low byte is below 0x80 and its high byte is 0. An empty text passes
  // too and returns empty.
  for (uint32_t i = 0; i < n && ascii; ++i) ascii = p[2 * i] < 0x80 && p[2 * i + 1] == 0;
  if (ascii) {
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char>(p[2 * i]);
    r.pos += 2 * static_cast<size_t>(n);
    return s;
  }
  std::u16string w(n, u'\0');
  // These reads cannot fail, since the length check above covered all n units.
  for (uint32_t i = 0; i < n; ++i) w[i] = rd16(r);
  return wide_to_utf8(w);
}

// The order of these calls is the file format. A change here needs the same change in the readers,
// a new kCacheVersion, and new values for kMinCacheEntryBytes and the skip_zeros sizes if the
// width of an empty entry changes. The extras' title_suffix is left out on purpose, as it is
// rebuilt after loading.
void write_entry(CacheWriter& w, const LibraryEntry& e) {
  w.u64(e.id);
  w.u64(e.parent_id);
  w.u8(e.is_folder ? 1 : 0);
  w.wide(e.path);
  w.text(e.name);
  w.text(e.extension);
  w.u8(static_cast<uint8_t>(e.audio_type));
  w.u64(e.file_size);
  w.u64(e.last_write_time);
  const AudioFacts& f = e.facts;
  w.u32(f.sample_rate);
  w.u16(f.bits_per_sample);
  w.u16(f.channels);
  w.f64(f.duration_seconds);
  w.u32(f.bytes_per_second);
  w.text(f.codec);
  const TrackTags& t = e.tags;
  w.text(t.title);
  w.text(t.album);
  w.text(t.date);
  w.list(t.artists);
  w.list(t.album_artists);
  w.list(t.genres);
  w.list(t.composers);
  w.u32(t.track_number);
  w.u32(t.disc_number);
  w.u64(t.picture_offset);
  w.u32(t.picture_length);
  w.text(t.picture_extension);
  // The rarer tags are written even when there are none, as 19 zero counts, which are the 76 bytes
  // the reader can skip at once.
  const MoreTags& m = t.more.get();
  w.list(m.conductors);
  w.list(m.orchestras);
  w.list(m.soloists);
  w.list(m.ensembles);
  w.list(m.choirs);
  w.list(m.producers);
  w.list(m.engineers);
  w.list(m.involved_people);
  w.list(m.instruments);
  w.text(m.work);
  w.text(m.movement);
  w.text(m.movement_name);
  w.text(m.disc_subtitle);
  w.text(m.style);
  w.text(m.period);
  w.text(m.record_label);
  w.text(m.publisher);
  w.text(m.recording_date);
  w.text(m.recording_location);
  w.u16(e.filled_fields);
  w.ids(e.children);
  w.wide(e.extras.get().cover_path);
  w.text(e.extras.get().cover_extension);
}

void read_more_tags(CacheReader& r, TrackTags& t);
void read_extras(CacheReader& r, LibraryEntry& e);

// Reads the fields after the id into e.
void read_entry_fields(CacheReader& r, LibraryEntry& e) {
  // The caller has already read the id. No field is checked here; a cut-off entry ends up with
  // blank fields and r.ok false.
  e.parent_id = rd64(r);
  e.is_folder = rd8(r) != 0 ? 1 : 0;
  e.path = rd_wide(r);
  e.name = rd_text(r);
  e.extension = rd_text(r);
  e.audio_type = rd8(r);
  e.file_size = rd64(r);
  e.last_write_time = rd64(r);
  AudioFacts& f = e.facts;
  f.sample_rate = rd32(r);
  f.bits_per_sample = rd16(r);
  f.channels = rd16(r);
  f.duration_seconds = rd_f64(r);
  f.bytes_per_second = rd32(r);
  f.codec = rd_text(r);
  TrackTags& t = e.tags;
  t.title = rd_text(r);
  t.album = rd_text(r);
  t.date = rd_text(r);
  t.artists = read_cache_string_list(r);
  t.album_artists = read_cache_string_list(r);
  t.genres = read_cache_string_list(r);
  t.composers = read_cache_string_list(r);
  t.track_number = rd32(r);
  t.disc_number = rd32(r);
  t.picture_offset = rd64(r);
  t.picture_length = rd32(r);
  t.picture_extension = rd_text(r);
  t.more = {};
  // Nine empty lists and ten empty texts: most tracks carry none of the rarer tags.
  if (!skip_zeros(r, 9 * 4 + 10 * 4)) read_more_tags(r, t);
  e.filled_fields = rd16(r);
  e.children = read_cache_id_list(r);
  e.extras = {};
  // An empty cover path and extension.
  if (!skip_zeros(r, 2 * 4)) read_extras(r, e);
}

// Reads into a local first and fills the box only if something was found. An image that ends
// within these fields also leads here, and may leave m empty.
void read_more_tags(CacheReader& r, TrackTags& t) {
  MoreTags m;
  m.conductors = read_cache_string_list(r);
  m.orchestras = read_cache_string_list(r);
  m.soloists = read_cache_string_list(r);
  m.ensembles = read_cache_string_list(r);
  m.choirs = read_cache_string_list(r);
  m.producers = read_cache_string_list(r);
  m.engineers = read_cache_string_list(r);
  m.involved_people = read_cache_string_list(r);
  m.instruments = read_cache_string_list(r);
  m.work = rd_text(r);
  m.movement = rd_text(r);
  m.movement_name = rd_text(r);
  m.disc_subtitle = rd_text(r);
  m.style = rd_text(r);
  m.period = rd_text(r);
  m.record_label = rd_text(r);
  m.publisher = rd_text(r);
  m.recording_date = rd_text(r);
  m.recording_location = rd_text(r);
  if (!(m == MoreTags{})) t.more.edit() = std::move(m);
}

// Called when the two lengths are not both zero, or when too few bytes are left to tell.
void read_extras(CacheReader& r, LibraryEntry& e) {
  std::string cover_path = rd_wide(r);
  std::string cover_extension = rd_text(r);
  if (!cover_path.empty() || !cover_extension.empty()) {
    e.extras.edit().cover_path = std::move(cover_path);
    e.extras.edit().cover_extension = std::move(cover_extension);
  }
}

}  // namespace

std::vector<std::string> read_cache_string_list(CacheReader& r) {
  std::vector<std::string> list;
  uint32_t n = rd32(r);
  // Each text takes at least the 4 bytes of its length, so 10 bytes can hold no more than 2. A
  // damaged count is refused here, before the reserve.
  if (!r.ok || n > r.left() / 4) {
    r.ok = false;
    return list;
  }
  list.reserve(n);
  for (uint32_t i = 0; i < n; ++i) list.push_back(rd_text(r));
  return list;
}

std::vector<uint64_t> read_cache_id_list(CacheReader& r) {
  std::vector<uint64_t> list;
  uint32_t n = rd32(r);
  // One check covers the whole list at 8 bytes an id, so the loop reads the data directly.
  if (!r.ok || n > r.left() / 8) {
    r.ok = false;
    return list;
  }
  list.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    list[i] = le64(r.data + r.pos);
    r.pos += 8;
  }
  return list;
}

// The header is the magic, version, update id, fingerprint, two totals and the root folder ids;
// then come the entry count and the entries in table order.
std::string library_cache_image(const Index& index, uint32_t update_id, uint64_t fingerprint) {
  CacheWriter w;
  w.out.append(kCacheMagic, 4);
  w.u32(kCacheVersion);
  w.u32(update_id);
  w.u64(fingerprint);
  w.u64(index.track_count);
  w.u64(index.folder_count);
  w.ids(index.root_folders);
  w.u32(static_cast<uint32_t>(index.entries.size()));
  for (const auto& [id, e] : index.entries) write_entry(w, e);
  return std::move(w.out);
}

bool write_library_cache(const std::string& path, const Index& index, uint32_t update_id,
                         uint64_t fingerprint) {
  std::string image = library_cache_image(index, update_id, fingerprint);
  // Counts are cut to 32 bits when written. Every counted item takes at least one byte, so an
  // image within this limit cannot contain a count that was cut.
  if (image.size() > UINT32_MAX) return false;
  return platform::write_file_whole(path, image);
}

bool read_library_cache_image(const std::string& image, Index& index, uint32_t& update_id,
                              uint64_t& fingerprint) {
  // Eight bytes cover the magic and the version, so a foreign or other-version image is turned
  // away before any output is touched.
  if (image.size() < 8 || std::memcmp(image.data(), kCacheMagic, 4) != 0) return false;
  CacheReader r;
  r.data = reinterpret_cast<const uint8_t*>(image.data());
  r.size = image.size();
  r.pos = 4;
  if (rd32(r) != kCacheVersion) return false;

  // From here on the outputs are overwritten. On damage the index is emptied, but update_id and
  // fingerprint keep whatever was read, so they mean nothing after a false result.
  update_id = rd32(r);
  fingerprint = rd64(r);
  index.track_count = rd64(r);
  index.folder_count = rd64(r);
  index.root_folders = read_cache_id_list(r);
  uint32_t count = rd32(r);
  // A count the bytes left cannot hold is damage; refuse it before taking memory.
  if (r.ok && count > r.left() / kMinCacheEntryBytes) r.ok = false;
  if (r.ok) index.entries.reserve(std::max<size_t>(count, index.entries.size()));
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    // The id's slot is fetched while the fields are read; moving the entry in costs less
    // than waiting for it. A damaged entry empties the index below anyway.
    LibraryEntry e;
    e.id = rd64(r);
    index.entries.prefetch(e.id);
    read_entry_fields(r, e);
    index.entries.try_emplace(e.id, std::move(e));  // of two under one id, the first stays
  }
  // Bytes left over count as damage just as missing ones do. Emptying the index keeps a half-read
  // library from being used.
  if (!r.ok || r.pos != r.size) {
    index = Index{};
    return false;
  }
  return true;
}

bool read_library_cache(const std::string& path, Index& index, uint32_t& update_id,
                        uint64_t& fingerprint) {
  // Read in one go at its known size: grown in steps, the image was copied over and over.
  std::string image;
  if (!platform::read_file_limited(path, image, kMaxCacheBytes)) return false;
  return read_library_cache_image(image, index, update_id, fingerprint);
}

}  // namespace library
