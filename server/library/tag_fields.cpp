#include "server/library/tag_fields.h"

#include <unordered_map>
#include <variant>

#include "server/library/text_convert.h"
#include "shared/ini/ini_text.h"
#include "shared/text/utf8.h"

namespace library {

namespace {
constexpr uint32_t kNumberStop = 99999;
constexpr uint64_t kMinPictureLength = 8;
constexpr uint64_t kMaxPictureLength = 0xFFFFFFFFu;

using TextField = std::string TrackTags::*;
using ListField = std::vector<std::string> TrackTags::*;
using NumberField = uint32_t TrackTags::*;
using Field = std::variant<TextField, ListField, NumberField>;

const std::unordered_map<std::string, Field>& field_names() {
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
      {"CONDUCTOR", &TrackTags::conductors},
      {"ORCHESTRA", &TrackTags::orchestras},
      {"SOLOISTS", &TrackTags::soloists},
      {"SOLOIST", &TrackTags::soloists},
      {"ENSEMBLE", &TrackTags::ensembles},
      {"CHOIR", &TrackTags::choirs},
      {"PRODUCER", &TrackTags::producers},
      {"ENGINEER", &TrackTags::engineers},
      {"INVOLVEDPEOPLE", &TrackTags::involved_people},
      {"INVOLVED PEOPLE", &TrackTags::involved_people},
      {"INSTRUMENT", &TrackTags::instruments},
      {"WORK", &TrackTags::work},
      {"WORK--NAME", &TrackTags::work},
      {"WORKNAME", &TrackTags::work},
      {"MOVEMENT", &TrackTags::movement},
      {"MOVEMENTNUMBER", &TrackTags::movement},
      {"MOVEMENTNAME", &TrackTags::movement_name},
      {"MOVEMENT NAME", &TrackTags::movement_name},
      {"DISCSUBTITLE", &TrackTags::disc_subtitle},
      {"SETSUBTITLE", &TrackTags::disc_subtitle},
      {"STYLE", &TrackTags::style},
      {"PERIOD", &TrackTags::period},
      {"LABEL", &TrackTags::record_label},
      {"ORGANIZATION", &TrackTags::record_label},
      {"PUBLISHER", &TrackTags::publisher},
      {"RECORDINGDATE", &TrackTags::recording_date},
      {"RECORDINGLOCATION", &TrackTags::recording_location},
      {"LOCATION", &TrackTags::recording_location},
  };
  return names;
}

std::string without_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Trailing NULs go before the trim and the duplicate check, so "A" and "A\0" are one value.
std::string clean_value(const std::string& value) {
  return trim_whitespace(without_trailing_nuls(trim_whitespace(value)));
}
}  // namespace

void set_text_if_empty(std::string& field, const std::string& value) {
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
  } else {
    uint32_t& n = tags.*std::get<NumberField>(it->second);
    if (n == 0) n = parse_leading_number(value);
  }
}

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
  if (t.picture_length == 0) {
    t.picture_offset = s.picture_offset;
    t.picture_length = s.picture_length;
    t.picture_extension = s.picture_extension;
  }
  list(t.conductors, s.conductors);
  list(t.orchestras, s.orchestras);
  list(t.soloists, s.soloists);
  list(t.ensembles, s.ensembles);
  list(t.choirs, s.choirs);
  list(t.producers, s.producers);
  list(t.engineers, s.engineers);
  list(t.involved_people, s.involved_people);
  list(t.instruments, s.instruments);
  text(t.work, s.work);
  text(t.movement, s.movement);
  text(t.movement_name, s.movement_name);
  text(t.disc_subtitle, s.disc_subtitle);
  text(t.style, s.style);
  text(t.period, s.period);
  text(t.record_label, s.record_label);
  text(t.publisher, s.publisher);
  text(t.recording_date, s.recording_date);
  text(t.recording_location, s.recording_location);
}

void set_embedded_picture(const TrackFile& file, TrackTags& tags, bool& have_front,
                          bool is_front, uint64_t offset, uint64_t length) {
  if (have_front || length < kMinPictureLength || length > kMaxPictureLength) return;
  if (tags.picture_length != 0 && !is_front) return;
  uint8_t head[4];
  if (!file.read_at(offset, head, sizeof head)) return;
  const char* ext;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ext = "jpg";
  else if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') ext = "png";
  else return;
  tags.picture_offset = offset;
  tags.picture_length = static_cast<uint32_t>(length);
  tags.picture_extension = ext;
  have_front = is_front;
}

void strip_trailing_nuls(TrackTags& tags) {
  for (std::string* s : {&tags.title, &tags.album, &tags.date}) *s = without_trailing_nuls(*s);
  for (auto* list : {&tags.artists, &tags.album_artists, &tags.genres, &tags.composers})
    for (auto& v : *list) v = without_trailing_nuls(v);
}

std::string latin1_to_utf8(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    append_utf8(out, bytes[i]);
  }
  return out;
}

std::string utf16_to_utf8(const uint8_t* bytes, size_t length, bool big_endian) {
  std::u16string units;
  units.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) {
    char16_t u = big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                            : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]);
    if (u == 0xFEFF) continue;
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
    start = nul + 1;
  }
  return out;
}

}  // namespace library
