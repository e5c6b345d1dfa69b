/*
 * Turns raw tag names and values into fields of a TrackTags record. set_tag_field looks a name up
 * in one table of member pointers and passes the value to the helper for that kind of field, so a
 * new spelling needs only a new row. Texts and numbers keep the first usable value while lists
 * collect, so the order in which callers feed values decides the result. merge_missing_tags joins
 * two records afterwards, and the functions at the end turn raw bytes into UTF-8 and split them
 * into values.
 */
#include "server/library/tag_fields.h"

#include <unordered_map>
#include <variant>

#include "server/library/text_convert.h"
#include "shared/ini/ini_text.h"
#include "shared/text/utf8.h"

namespace library {

namespace {
// Checked before each further digit, so the value stays below 1,000,000 and cannot overflow:
// "1234567" gives 123456.
constexpr uint32_t kNumberStop = 99999;
constexpr uint64_t kMinPictureLength = 8;
// picture_length is 32 bits wide, so a longer picture could not be recorded.
constexpr uint64_t kMaxPictureLength = 0xFFFFFFFFu;

using TextField = std::string TrackTags::*;
using ListField = std::vector<std::string> TrackTags::*;
using NumberField = uint32_t TrackTags::*;
using MoreTextField = std::string MoreTags::*;
using MoreListField = std::vector<std::string> MoreTags::*;
using Field = std::variant<TextField, ListField, NumberField, MoreTextField, MoreListField>;

const std::unordered_map<std::string, Field>& field_names() {
  // Several spellings may share a field. Of DATE, YEAR and ORIGINALDATE the one met first stays;
  // for ALBUMARTIST and its variants the distinct values add up.
  static const std::unordered_map<std::string, Field> names = {
      {"TITLE", &TrackTags::title},
      {"ALBUM", &TrackTags::album},
      {"ARTIST", &TrackTags::artists},
      {"ALBUMARTIST", &TrackTags::album_artists},
      {"ALBUM ARTIST", &TrackTags::album_artists},
      {"ALBUM_ARTIST", &TrackTags::album_artists},
      {"GENRE", &TrackTags::genres},
      {"COMPOSER", &TrackTags::composers},
      {"DATE", &TrackTags::date},
      {"YEAR", &TrackTags::date},
      {"ORIGINALDATE", &TrackTags::date},
      {"TRACKNUMBER", &TrackTags::track_number},
      {"TRACK", &TrackTags::track_number},
      {"DISCNUMBER", &TrackTags::disc_number},
      {"DISC", &TrackTags::disc_number},
      {"CONDUCTOR", &MoreTags::conductors},
      {"ORCHESTRA", &MoreTags::orchestras},
      {"SOLOISTS", &MoreTags::soloists},
      {"SOLOIST", &MoreTags::soloists},
      {"ENSEMBLE", &MoreTags::ensembles},
      {"CHOIR", &MoreTags::choirs},
      {"PRODUCER", &MoreTags::producers},
      {"ENGINEER", &MoreTags::engineers},
      {"INVOLVEDPEOPLE", &MoreTags::involved_people},
      {"INVOLVED PEOPLE", &MoreTags::involved_people},
      {"INSTRUMENT", &MoreTags::instruments},
      {"WORK", &MoreTags::work},
      {"WORK--NAME", &MoreTags::work},
      {"WORKNAME", &MoreTags::work},
      {"MOVEMENT", &MoreTags::movement},
      {"MOVEMENTNUMBER", &MoreTags::movement},
      {"MOVEMENTNAME", &MoreTags::movement_name},
      {"MOVEMENT NAME", &MoreTags::movement_name},
      {"DISCSUBTITLE", &MoreTags::disc_subtitle},
      {"SETSUBTITLE", &MoreTags::disc_subtitle},
      {"STYLE", &MoreTags::style},
      {"PERIOD", &MoreTags::period},
      {"LABEL", &MoreTags::record_label},
      {"ORGANIZATION", &MoreTags::record_label},
      {"PUBLISHER", &MoreTags::publisher},
      {"RECORDINGDATE", &MoreTags::recording_date},
      {"RECORDINGLOCATION", &MoreTags::recording_location},
      {"LOCATION", &MoreTags::recording_location},
  };
  return names;
}

std::string without_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Trailing NULs go before the trim and the duplicate check, so "A" and "A\0" are one value.
std::string clean_value(const std::string& value) {
  // The inner trim uncovers NULs that stand before blanks, the outer one removes blanks that stood
  // before the NULs.
  return trim_whitespace(without_trailing_nuls(trim_whitespace(value)));
}
}  // namespace

void set_text_if_empty(std::string& field, const std::string& value) {
  // A value that cleans to nothing leaves the field empty, so a later one can still fill it.
  if (field.empty()) field = clean_value(value);
}

void add_list_value(std::vector<std::string>& list, const std::string& value) {
  std::string v = clean_value(value);
  if (v.empty()) return;
  for (const auto& have : list)
    if (have == v) return;
  list.push_back(std::move(v));
}

uint32_t parse_leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > kNumberStop) break;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return v;
}

void set_tag_field(TrackTags& tags, const std::string& name, const std::string& value) {
  std::string upper = name;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  auto it = field_names().find(upper);
  if (it == field_names().end()) return;
  if (auto* t = std::get_if<TextField>(&it->second)) {
    set_text_if_empty(tags.**t, value);
  } else if (auto* l = std::get_if<ListField>(&it->second)) {
    add_list_value(tags.**l, value);
  } else if (auto* mt = std::get_if<MoreTextField>(&it->second)) {
    // Looks through get() first, so edit() is not called for a field that already has its value.
    if (tags.more.get().**mt == "") set_text_if_empty(tags.more.edit().**mt, value);
  } else if (auto* ml = std::get_if<MoreListField>(&it->second)) {
    add_list_value(tags.more.edit().**ml, value);
  } else {
    uint32_t& n = tags.*std::get<NumberField>(it->second);
    // 0 means not set: a value such as "A1" parses to 0 and leaves the field open to the next one.
    if (n == 0) n = parse_leading_number(value);
  }
}

// Lists are taken whole or not at all: artists {"A"} stay {"A"} when the source has {"B"}.
void merge_missing_tags(TrackTags& t, const TrackTags& s) {
  auto text = [](std::string& a, const std::string& b) { if (a.empty()) a = b; };
  auto list = [](std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty()) a = b;
  };
  text(t.title, s.title);
  text(t.album, s.album);
  text(t.date, s.date);
  list(t.artists, s.artists);
  list(t.album_artists, s.album_artists);
  list(t.genres, s.genres);
  list(t.composers, s.composers);
  if (t.track_number == 0) t.track_number = s.track_number;
  if (t.disc_number == 0) t.disc_number = s.disc_number;
  // Offset, length and extension describe one picture and move together; a length of 0 means there
  // is none.
  if (t.picture_length == 0) {
    t.picture_offset = s.picture_offset;
    t.picture_length = s.picture_length;
    t.picture_extension = s.picture_extension;
  }
  // Field by field, as above, so the rarer tags a file lacks stay unallocated.
  if (s.more.held()) {
    const MoreTags& b = s.more.get();
    MoreTags merged = t.more.get();
    list(merged.conductors, b.conductors);
    list(merged.orchestras, b.orchestras);
    list(merged.soloists, b.soloists);
    list(merged.ensembles, b.ensembles);
    list(merged.choirs, b.choirs);
    list(merged.producers, b.producers);
    list(merged.engineers, b.engineers);
    list(merged.involved_people, b.involved_people);
    list(merged.instruments, b.instruments);
    text(merged.work, b.work);
    text(merged.movement, b.movement);
    text(merged.movement_name, b.movement_name);
    text(merged.disc_subtitle, b.disc_subtitle);
    text(merged.style, b.style);
    text(merged.period, b.period);
    text(merged.record_label, b.record_label);
    text(merged.publisher, b.publisher);
    text(merged.recording_date, b.recording_date);
    text(merged.recording_location, b.recording_location);
    // The merge runs on a copy, and edit() is called only if something was gained.
    if (!(merged == t.more.get())) t.more.edit() = std::move(merged);
  }
}

void set_embedded_picture(const TrackFile& file, TrackTags& tags, bool& have_front,
                          bool is_front, uint64_t offset, uint64_t length) {
  if (have_front || length < kMinPictureLength || length > kMaxPictureLength) return;
  if (tags.picture_length != 0 && !is_front) return;
  uint8_t head[4];
  // The first bytes decide the type, whatever the tag says about it. Other formats are dropped and
  // leave the earlier picture and have_front as they were.
  if (!file.read_at(offset, head, sizeof head)) return;
  const char* ext;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ext = "jpg";
  else if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') ext = "png";
  else return;
  tags.picture_offset = offset;
  tags.picture_length = static_cast<uint32_t>(length);
  tags.picture_extension = ext;
  // have_front was false up to here, so this sets it only for a front cover.
  have_front = is_front;
}

void strip_trailing_nuls(TrackTags& tags) {
  for (std::string* s : {&tags.title, &tags.album, &tags.date}) *s = without_trailing_nuls(*s);
  for (auto* list : {&tags.artists, &tags.album_artists, &tags.genres, &tags.composers})
    for (auto& v : *list) v = without_trailing_nuls(v);
  // set_tag_field may have called edit() for a value that cleaned to nothing.
  tags.more.drop_if_empty();
}

std::string latin1_to_utf8(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Latin-1 bytes equal their code points: 0xE9 is U+00E9 and becomes the bytes C3 A9.
    append_utf8(out, bytes[i]);
  }
  return out;
}

std::string utf16_to_utf8(const uint8_t* bytes, size_t length, bool big_endian) {
  std::u16string units;
  units.reserve(length / 2);
  // An odd last byte has no partner and is dropped.
  for (size_t i = 0; i + 1 < length; i += 2) {
    char16_t u = big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                            : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]);
    if (u == 0xFEFF) continue;
    // With big_endian set, the bytes FF FE 41 00 read as 0xFFFE first, which flips the order, and
    // then yield 0x0041, "A".
    if (u == 0xFFFE) {  // a mark read the wrong way round: the rest is the other order
      big_endian = !big_endian;
      continue;
    }
    units += u;
  }
  return wide_to_utf8(units);
}

std::vector<std::string> split_nul_values(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    std::string piece = trim_whitespace(text.substr(start, nul - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    // At the last piece nul is text.size(), so start passes the end and the loop stops. "A", two
    // NULs and "B" give just "A" and "B".
    start = nul + 1;
  }
  return out;
}

}  // namespace library
