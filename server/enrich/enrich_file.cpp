#include "server/enrich/enrich_file.h"

#include "server/library/library_ids.h"

#include <cstdlib>

#include "platform/fs/files.h"
#include "server/base/server_log.h"
#include "server/enrich/enrich_state.h"
#include "server/enrich/filled_tags.h"
#include "server/library/library_ids.h"
#include "server/library/text_convert.h"
#include "shared/log/process_log.h"

namespace enrich {
namespace {

constexpr const char* kCategory = "enrich";
constexpr const char* kHeader = "# Orvane Lumetra Media Server - filled-in tags (do not edit)";
constexpr char kListSeparator = '\x1f';

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += kListSeparator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t sep = text.find(kListSeparator, start);
    out.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) return out;
    start = sep + 1;
  }
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// A plain decimal conversion: what is no number reads as 0.
uint64_t number_u64(const std::string& field) { return std::strtoull(field.c_str(), nullptr, 10); }
long long number_i64(const std::string& field) { return std::strtoll(field.c_str(), nullptr, 10); }

void append_tags(std::string& out, const FilledTags& t) {
  out += enrich_escape(t.title) + '\t' + enrich_escape(t.album) + '\t' + enrich_escape(t.date) + '\t' +
         enrich_escape(join_list(t.artists)) + '\t' + enrich_escape(join_list(t.albumArtists)) + '\t' +
         enrich_escape(join_list(t.genres)) + '\t' + enrich_escape(join_list(t.composers)) + '\t' +
         std::to_string(t.track) + '\t' + std::to_string(t.disc);
}

FilledTags read_tags(const std::vector<std::string>& f, size_t first) {
  FilledTags t;
  t.title = enrich_unescape(f[first]);
  t.album = enrich_unescape(f[first + 1]);
  t.date = enrich_unescape(f[first + 2]);
  t.artists = split_list(enrich_unescape(f[first + 3]));
  t.albumArtists = split_list(enrich_unescape(f[first + 4]));
  t.genres = split_list(enrich_unescape(f[first + 5]));
  t.composers = split_list(enrich_unescape(f[first + 6]));
  t.track = static_cast<uint32_t>(number_u64(f[first + 7]));
  t.disc = static_cast<uint32_t>(number_u64(f[first + 8]));
  return t;
}

std::u16string path_key(const std::string& escaped) { return to_lower_wide(enrich_unescape(escaped)); }

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

}  // namespace

std::string enrich_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string enrich_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char n = text[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::string enrich_file_text() {
  const EnrichState& s = enrich_state();
  std::string out = std::string(kHeader) + "\n";
  out += "V\t" + std::to_string(s.generation) + "\n";
  out += "R\t" + std::to_string(kEnrichRevision) + "\n";
  for (const auto& [key, a] : s.albumLookups) {
    int status = a.status == kStatusQueued || a.status == kStatusBusy ? kStatusNone : a.status;
    out += "A\t" + enrich_escape(key) + '\t' + std::to_string(status) + '\t' + enrich_escape(a.note) + '\t' +
           enrich_escape(a.chosen) + '\t' + (a.lengthsOk ? "1" : "0") + '\t' + (a.coverRefused ? "1" : "0") + '\t' +
           (a.genreRefused ? "1" : "0") + "\n";
    for (const auto& c : a.candidates)
      out += "C\t" + enrich_escape(key) + '\t' + enrich_escape(c.id) + '\t' + enrich_escape(c.title) + '\t' +
             enrich_escape(c.artist) + '\t' + enrich_escape(c.year) + '\t' + enrich_escape(c.country) + '\t' +
             enrich_escape(c.label) + '\t' + std::to_string(c.tracks) + '\t' + enrich_escape(c.how) + '\t' +
             enrich_escape(c.barcode) + "\n";
    for (const auto& [path, tags] : a.preview) {
      out += "P\t" + enrich_escape(key) + '\t' + enrich_escape(wide_to_utf8(path)) + '\t';
      append_tags(out, tags);
      out += "\n";
    }
  }
  for (const auto& [path, tags] : s.filledTags) {
    out += "T\t" + enrich_escape(wide_to_utf8(path)) + '\t';
    append_tags(out, tags);
    out += "\n";
  }
  return out;
}

void save_enrich_file() {
  const std::string& path = enrich_state().enrichPath;
  if (path.empty()) return;
  const std::string text = enrich_file_text();
  if (!platform::write_file_whole(path, text) && log_enabled())
    log_line(kLogWarn, kCategory, "could not write " + path);
}

}  // namespace enrich

using namespace enrich;

void load_enrich_file(const std::string& data_dir) {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  EnrichState& s = enrich_state();
  s.enrichPath = data_dir + "/enrich.dat";
  std::string text;
  platform::read_file(s.enrichPath, text);
  long long revision = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto f = split_fields(line);
    if (f.empty() || f[0].size() != 1) continue;
    const char letter = f[0][0];
    if (letter == 'V' && f.size() >= 2) {
      s.generation = number_u64(f[1]);
    } else if (letter == 'R' && f.size() >= 2) {
      revision = number_i64(f[1]);
    } else if (letter == 'T' && f.size() >= 11) {
      s.filledTags[path_key(f[1])] = read_tags(f, 2);
    } else if (revision < kEnrichRevision) {
      continue;
    } else if (letter == 'A' && f.size() >= 8) {
      AlbumLookup& a = s.albumLookups[enrich_unescape(f[1])];
      a.status = static_cast<int>(number_i64(f[2]));
      a.note = enrich_unescape(f[3]);
      a.chosen = enrich_unescape(f[4]);
      a.lengthsOk = f[5] == "1";
      a.coverRefused = f[6] == "1";
      a.genreRefused = f[7] == "1";
    } else if (letter == 'C' && f.size() >= 10) {
      ReleaseCandidate c;
      c.id = enrich_unescape(f[2]);
      c.title = enrich_unescape(f[3]);
      c.artist = enrich_unescape(f[4]);
      c.year = enrich_unescape(f[5]);
      c.country = enrich_unescape(f[6]);
      c.label = enrich_unescape(f[7]);
      c.tracks = static_cast<int32_t>(number_i64(f[8]));
      c.how = enrich_unescape(f[9]);
      if (f.size() >= 11) c.barcode = enrich_unescape(f[10]);
      s.albumLookups[enrich_unescape(f[1])].candidates.push_back(std::move(c));
    } else if (letter == 'P' && f.size() >= 12) {
      s.albumLookups[enrich_unescape(f[1])].preview[path_key(f[2])] = read_tags(f, 3);
    }
  }
  if (revision < kEnrichRevision && !s.filledTags.empty()) {
    for (auto& [path, tags] : s.filledTags)
      if (!tags.genres.empty() && is_placeholder_genre(tags.genres.front())) tags.genres.clear();
    ++s.generation;
    save_enrich_file();
    info("filled-in tags from v0.2.0/v0.2.1 kept (placeholder genres removed); their lookup records are not used");
  }
  if (!s.filledTags.empty() || !s.albumLookups.empty())
    info("filled-in tags loaded: " + std::to_string(s.filledTags.size()) + " tracks, " +
         std::to_string(s.albumLookups.size()) + " albums with a record");
}

void apply_filled_tags(library::Index& index) {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  const PathMap& filled = enrich_state().filledTags;
  if (filled.empty()) return;
  // A track's id is the hash of its lower-cased path, the text its record is kept under:
  // each record finds its track by id, and no path of the library is lower-cased.
  for (const auto& [key, t] : filled) {
    auto found = index.entries.find(library::hash_wide(key));
    if (found == index.entries.end()) continue;
    library::LibraryEntry& e = found->second;  // a plain reference: lambdas below capture it
    if (e.is_folder) continue;
    auto text = [&e](std::string& field, const std::string& value, uint16_t bit) {
      if (field.empty() && !value.empty()) {
        field = value;
        e.filled_fields |= bit;
      }
    };
    auto list = [&e](std::vector<std::string>& field, const std::vector<std::string>& value, uint16_t bit) {
      if (field.empty() && !value.empty()) {
        field = value;
        e.filled_fields |= bit;
      }
    };
    auto number = [&e](uint32_t& field, uint32_t value, uint16_t bit) {
      if (field == 0 && value != 0) {
        field = value;
        e.filled_fields |= bit;
      }
    };
    text(e.tags.title, t.title, kFilledTitle);
    text(e.tags.album, t.album, kFilledAlbum);
    text(e.tags.date, t.date, kFilledDate);
    list(e.tags.artists, t.artists, kFilledArtists);
    list(e.tags.album_artists, t.albumArtists, kFilledAlbumArtists);
    list(e.tags.genres, t.genres, kFilledGenres);
    list(e.tags.composers, t.composers, kFilledComposers);
    number(e.tags.track_number, t.track, kFilledTrack);
    number(e.tags.disc_number, t.disc, kFilledDisc);
  }
}

uint64_t enrich_generation() {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  return enrich_state().generation;
}
