/*
 * Derives track, album, artist and year from file and folder names. parse_track_file_name cuts a
 * name at " - " and looks for the part that is a track number, falling back to patterns over the
 * whole name. split_artist_album picks the folder that names the album, removes format notes and
 * the year, and separates artist from album, with the parent folder as a second source for the
 * artist. Both work on UTF-16 text and return UTF-8, and they share one set of compiled patterns.
 */
#include "server/library/name_parsing.h"

#include <regex>

#include "server/library/album_grouping.h"
#include "server/library/text_convert.h"
#include "server/library/wide_pattern.h"

namespace library {

namespace {

const std::u16string kPunctSet = u" \t._-";
const std::u16string kBlankSet = u" \t";
const std::u16string kBracketSet = u" \t[]()";

// patterns() fills these by position. The members all have the same type, so a changed order here
// or there still compiles but swaps the patterns.
struct NamePatterns {
  std::wregex format_word;
  std::wregex trailing_group;
  std::wregex noise;
  std::wregex year_in_brackets;
  std::wregex year_first;
  std::wregex year_last;
  std::wregex disc_track_part;
  std::wregex disc_track_title;
  std::wregex track_title;
  std::wregex lone_year;
};

// format_word must match a text as one single term, while noise accepts a run of terms: "24-96
// flac" is noise but not a format word.
const NamePatterns& patterns() {
  constexpr auto icase = std::regex::ECMAScript | std::regex::icase;
  constexpr auto exact = std::regex::ECMAScript;
  // Compiled once per process; static initialisation is thread-safe.
  static const NamePatterns p{
      std::wregex(LR"(^(\d{2,6}[-_ ]?(wav|flac|aiff?|alac|dsd|dsf|dff|mp3|m4a|aac)|dsd ?\d{2,3}|dsd|wav|flac|aiff?|alac|dsf|dff|mp3|m4a|aac|mqa|sacd|cd|\d{2} ?-? ?bits?|\d{2}[-_/ ]\d{2,3}([.,]\d)?( ?k(hz)?)?|hi-?res( audio)?|\d{2,3}(\.\d)? ?khz)$)",
                  icase),
      std::wregex(LR"(^(.*?)[ ]*[\(\[]([^\(\)\[\]]*)[\)\]]$)", exact),
      std::wregex(LR"(^((hd ?tracks|hi-?res|\d{2}[-_/ ]?\d{2,3}|\d{2} ?bits?|\d{2,3} ?khz|flac|wav|dsd\d*|sacd|remaster(ed)?)[ ,+]*)+$)",
                  icase),
      std::wregex(LR"(^(.*?)[ ._-]*[\(\[]((?:19|20)\d{2})[\)\]](.*)$)", exact),
      std::wregex(LR"(^((?:19|20)\d{2})[ ._]*-?[ ._]*(.+)$)", exact),
      std::wregex(LR"(^(.+?)[ ._]*-[ ._]*((?:19|20)\d{2})$)", exact),
      std::wregex(LR"(^(\d{1,2})-(\d{1,3})$)", exact),
      std::wregex(LR"(^(\d{1,2})-(\d{2,3})[ ._-]+(.+)$)", exact),
      std::wregex(LR"(^(\d{1,3})(?:[ ._)-]+)(.+)$)", exact),
      std::wregex(LR"(^(?:19|20)\d{2}$)", exact)};
  return p;
}

// The match points into `storage`, not into `text`, so `storage` must stay alive and unchanged
// while groups are read from `m`.
bool matches(const std::wregex& re, const std::u16string& text, std::wsmatch& m, std::wstring& storage) {
  return match_whole(re, text, m, storage);
}

bool all_digits(const std::u16string& text) {
  // An empty part between two separators must not pass for track 0.
  if (text.empty()) return false;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

// Expects digits only and has no overflow check; the callers here pass at most three digits.
uint32_t decimal_value(const std::u16string& digits) {
  uint32_t v = 0;
  for (char16_t c : digits) v = v * 10 + static_cast<uint32_t>(c - u'0');
  return v;
}

}  // namespace

std::u16string trim_chars(const std::u16string& text, const std::u16string& set) {
  size_t b = text.find_first_not_of(set);
  if (b == std::u16string::npos) return {};
  size_t e = text.find_last_not_of(set);
  return text.substr(b, e - b + 1);
}

std::u16string trim_name_punct(std::u16string text) {
  // Underscores stand for blanks only when the name has no real blank: "My_Song" becomes "My
  // Song", while "Take a_b" keeps its underscore.
  if (text.find(u' ') == std::u16string::npos) {
    for (char16_t& c : text) {
      if (c == u'_') c = u' ';
    }
  }
  return trim_chars(text, kPunctSet);
}

// Cuts only at a hyphen with a blank on both sides: "A-Side - Intro" gives "A-Side" and "Intro".
// The result has at least one part, even for an empty text, which the callers rely on.
std::vector<std::u16string> split_name_parts(const std::u16string& text) {
  static const std::u16string sep = u" - ";
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (true) {
    size_t p = text.find(sep, start);
    if (p == std::u16string::npos) {
      parts.push_back(trim_chars(text.substr(start), kBlankSet));
      return parts;
    }
    parts.push_back(trim_chars(text.substr(start, p - start), kBlankSet));
    start = p + sep.size();
  }
}

// Takes the parts from `from` up to but not including `to`. Empty parts at the front leave no
// separator behind.
std::u16string join_name_parts(const std::vector<std::u16string>& parts, size_t from, size_t to) {
  std::u16string out;
  for (size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty()) out += u" - ";
    out += parts[i];
  }
  return out;
}

bool is_format_word(const std::u16string& text) {
  std::wsmatch m;
  std::wstring storage;
  return matches(patterns().format_word, trim_chars(text, kBracketSet), m, storage);
}

// Removes one closing bracket group per round, at most four, and stops at the first that is not a
// format note. "Blue Hour (Live) [24-96] [FLAC]" loses [FLAC], then [24-96], and stays "Blue Hour
// (Live)".
std::u16string strip_noise_brackets(std::u16string name) {
  const NamePatterns& p = patterns();
  for (int round = 0; round < 4; ++round) {
    std::wsmatch m;
    std::wstring storage;
    if (!matches(p.trailing_group, name, m, storage)) break;
    std::u16string content = group_text(m, 2);
    std::u16string head = group_text(m, 1);
    std::wsmatch m2;
    std::wstring storage2;
    // A bracketed year alone is kept, so that 'Album (1999)' still gives its year.
    if (matches(p.lone_year, content, m2, storage2)) break;
    if (!is_format_word(content) && !matches(p.noise, content, m2, storage2)) break;
    name = trim_chars(head, kPunctSet);
  }
  return name;
}

// Tries a bracketed year first, then a leading one, then one after a hyphen at the end. "Album
// (1999) Deluxe" gives 1999 and "Album Deluxe"; "Summer 1999" has neither bracket nor hyphen and
// stays whole. Without a match `year` is left as it was.
std::u16string parse_album_folder_name(const std::u16string& name, std::u16string& year) {
  const NamePatterns& p = patterns();
  std::wsmatch m;
  std::wstring storage;
  if (matches(p.year_in_brackets, name, m, storage)) {
    year = group_text(m, 2);
    return trim_chars(group_text(m, 1) + group_text(m, 3), kPunctSet);
  }
  if (matches(p.year_first, name, m, storage)) {
    year = group_text(m, 1);
    return trim_chars(group_text(m, 2), kPunctSet);
  }
  if (matches(p.year_last, name, m, storage)) {
    year = group_text(m, 2);
    return trim_chars(group_text(m, 1), kPunctSet);
  }
  return name;
}

TrackNameParts parse_track_file_name(const std::string& utf8_name) {
  const NamePatterns& p = patterns();
  TrackNameParts result;
  // Format words are dropped from the end, but one part is kept, so that a file named just "CD"
  // still has a title.
  std::vector<std::u16string> parts = split_name_parts(utf8_to_wide(utf8_name));
  while (parts.size() >= 2 && is_format_word(parts.back())) parts.pop_back();

  // parts.size() stands for "no number found". The first numeric part wins, either a plain number
  // of up to three digits or disc and track as in "1-03".
  size_t numeric = parts.size();
  uint32_t track = 0, disc = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::u16string& part = parts[i];
    if (part.size() <= 3 && all_digits(part)) {
      track = decimal_value(part);
      numeric = i;
      break;
    }
    std::wsmatch m;
    std::wstring storage;
    if (matches(p.disc_track_part, part, m, storage)) {
      disc = decimal_value(group_text(m, 1));
      track = decimal_value(group_text(m, 2));
      numeric = i;
      break;
    }
  }
  // Something must follow the number to be the title. "Artist - Album - 03 - Title" has its number
  // at index 2: artist from part 0, album from part 1, title from part 3. "Artist - 07" fails this
  // check and goes on to the patterns below.
  if (numeric + 1 < parts.size()) {
    result.track_number = track;
    result.disc_number = disc;
    result.title = wide_to_utf8(trim_name_punct(join_name_parts(parts, numeric + 1, parts.size())));
    if (numeric >= 1) result.artist = wide_to_utf8(parts[0]);
    if (numeric >= 2) result.album = wide_to_utf8(join_name_parts(parts, 1, numeric));
    return result;
  }

  std::u16string whole = join_name_parts(parts, 0, parts.size());
  std::wsmatch m;
  std::wstring storage;
  // Has to be tried before track_title, which also matches "1-03 Title" but would read it as track
  // 1 with the title "03 Title".
  if (matches(p.disc_track_title, whole, m, storage)) {
    result.disc_number = decimal_value(group_text(m, 1));
    result.track_number = decimal_value(group_text(m, 2));
    result.title = wide_to_utf8(trim_name_punct(group_text(m, 3)));
  } else if (matches(p.track_title, whole, m, storage)) {
    result.track_number = decimal_value(group_text(m, 1));
    result.title = wide_to_utf8(trim_name_punct(group_text(m, 2)));
  } else {
    result.title = wide_to_utf8(trim_name_punct(whole));
  }
  return result;
}

FolderNameTags split_artist_album(const Index& index, const LibraryEntry& folder,
                                  const std::unordered_set<uint64_t>& root_ids) {
  FolderNameTags result;
  // A library root names neither an album nor an artist, so all fields stay empty.
  if (root_ids.count(folder.id)) return result;
  std::u16string name = utf8_to_wide(folder.name);
  const LibraryEntry* artist_base = &folder;

  std::u16string remainder;
  // In a disc folder, text left beside the disc mark becomes the album name. With none left, the
  // parent names the album, and the artist is then looked for one level above that parent.
  // Directly below a root, the disc folder's own name is kept.
  if (disc_folder_match(name, &remainder) != 0) {
    if (!remainder.empty()) {
      name = remainder;
    } else if (folder.parent_id != 0 && !root_ids.count(folder.parent_id)) {
      const LibraryEntry* parent = find_track(index, folder.parent_id);
      if (!parent) return result;
      name = utf8_to_wide(parent->name);
      artist_base = parent;
    }
  }

  // Strips on both sides of the year because a bracketed year stops the first pass: "Album [FLAC]
  // (1999)" loses its year in the middle step, and only then can [FLAC] go.
  name = strip_noise_brackets(name);
  std::u16string year;
  name = parse_album_folder_name(name, year);
  name = strip_noise_brackets(name);

  const LibraryEntry* artist_folder = nullptr;
  if (artist_base->parent_id != 0 && !root_ids.count(artist_base->parent_id)) {
    artist_folder = find_track(index, artist_base->parent_id);
  }

  std::u16string artist;
  std::vector<std::u16string> parts = split_name_parts(name);
  if (parts.size() >= 2) {
    std::u16string first = parts[0];
    std::u16string rest = join_name_parts(parts, 1, parts.size());
    std::u16string year2;
    // Finds a year between artist and album: "Band - 1999 - Title" leaves "1999 - Title" here,
    // which gives 1999 and "Title". A year found earlier in the full name has priority.
    rest = parse_album_folder_name(rest, year2);
    if (year.empty()) year = year2;
    // A leading number, as in "03 - Title", is an ordering prefix: it is dropped, and the artist
    // is left to the parent folder.
    if (!first.empty() && all_digits(first)) {
      name = rest;
    } else {
      artist = first;
      name = rest;
    }
  }
  // An artist in the folder's own name wins over the parent folder, which is used only when it is
  // not a library root.
  if (artist.empty() && artist_folder) artist = utf8_to_wide(artist_folder->name);

  result.album = wide_to_utf8(trim_chars(name, kPunctSet));
  result.artist = wide_to_utf8(trim_chars(artist, kPunctSet));
  result.year = wide_to_utf8(year);
  return result;
}

}  // namespace library
