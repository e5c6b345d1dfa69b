#include "server/upnp/search_action.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "server/base/server_log.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/browse_tree.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_writer.h"
#include "server/upnp/object_ids.h"
#include "shared/log/process_log.h"
#include "shared/xml/xml_text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive literal at pos; the position after it or npos.
size_t literal_at(std::string_view text, size_t pos, std::string_view lower_literal) {
  if (text.size() - pos < lower_literal.size()) return std::string_view::npos;
  for (size_t i = 0; i < lower_literal.size(); ++i)
    if (ascii_lower(text[pos + i]) != lower_literal[i]) return std::string_view::npos;
  return pos + lower_literal.size();
}

size_t skip_blanks(std::string_view text, size_t pos, bool at_least_one) {
  const size_t start = pos;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return (at_least_one && pos == start) ? std::string_view::npos : pos;
}

// '"' + run + '"', where the run may hold \" and \\ (control points escape a quote or a
// backslash in what the user typed that way); the position after it or npos. The value
// is the run as written.
size_t quoted_at(std::string_view text, size_t pos, bool allow_empty, std::string_view& value) {
  if (pos >= text.size() || text[pos] != '"') return std::string_view::npos;
  size_t close = pos + 1;
  while (close < text.size() && text[close] != '"') close += (text[close] == '\\' && close + 1 < text.size()) ? 2 : 1;
  if (close >= text.size() || (!allow_empty && close == pos + 1)) return std::string_view::npos;
  value = text.substr(pos + 1, close - pos - 1);
  return close + 1;
}

// The quoted run with \" and \\ undone; a backslash before anything else stays as it is.
std::string unescape_quoted(std::string_view run) {
  std::string out;
  out.reserve(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '\\' && i + 1 < run.size() && (run[i + 1] == '"' || run[i + 1] == '\\')) ++i;
    out += run[i];
  }
  return out;
}

size_t class_match_at(std::string_view t, size_t pos, std::string_view& value) {
  pos = literal_at(t, pos, "upnp:class");
  if (pos == std::string_view::npos) return pos;
  pos = skip_blanks(t, pos, false);
  size_t after = literal_at(t, pos, "derivedfrom");
  if (after == std::string_view::npos) after = literal_at(t, pos, "=");
  if (after == std::string_view::npos) return after;
  return quoted_at(t, skip_blanks(t, after, false), false, value);
}

size_t term_match_at(std::string_view t, size_t pos, std::string_view& value, bool& equals_term) {
  static constexpr std::string_view kProperties[] = {"dc:title",   "dc:creator", "upnp:artist",
                                                     "upnp:album", "upnp:genre", "upnp:author"};
  size_t after = std::string_view::npos;
  for (std::string_view p : kProperties)
    if ((after = literal_at(t, pos, p)) != std::string_view::npos) break;
  if (after == std::string_view::npos) return after;
  const size_t op = skip_blanks(t, after, false);
  equals_term = literal_at(t, op, "=") != std::string_view::npos;
  if (equals_term) return quoted_at(t, skip_blanks(t, op + 1, false), true, value);
  if (op == after || (after = literal_at(t, op, "contains")) == std::string_view::npos) return std::string_view::npos;
  if ((after = skip_blanks(t, after, true)) == std::string_view::npos) return after;
  return quoted_at(t, after, true, value);
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Lower-cased search texts of one snapshot, made on the first search after a rescan so
// that paging through results does not convert every field again per page. Each list's
// records lie one after another in one text, every field ended by kFieldBreak, so a
// term is found with one pass over the text instead of one search per record.
struct SearchTexts {
  std::string text;  // UTF-8 of the lower-cased UTF-16 text
  std::vector<size_t> starts{0};  // record i is [starts[i], starts[i + 1])
  void end_record() { starts.push_back(text.size()); }
};

struct SearchTable {
  std::vector<uint64_t> tracks;  // every album's tracks, albums in display order
  SearchTexts trackText;
  SearchTexts albumText;   // per album_order
  SearchTexts artistText;  // per Artists bucket order
};

constexpr char kFieldBreak = '\0';

// Appends the field lower-cased, then kFieldBreak. ASCII text, the common case, skips the
// UTF-16 round trip; the result is the same.
void append_lower(std::string& out, const std::string& field) {
  bool ascii = true;
  for (unsigned char c : field) ascii = ascii && c < 0x80;
  if (ascii) {
    for (char c : field) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    out += wide_to_utf8(to_lower_wide(field));
  }
  out += kFieldBreak;
}

void append_lower(std::string& out, const std::vector<std::string>& fields) {
  for (const std::string& f : fields) append_lower(out, f);
}

void append_track(std::string& text, const library::LibraryEntry& e) {
  append_lower(text, track_display_title(e));
  append_lower(text, e.tags.album);
  append_lower(text, e.tags.artists);
  append_lower(text, e.tags.album_artists);
  append_lower(text, e.tags.genres);
  append_lower(text, e.tags.composers);
}

std::shared_ptr<const SearchTable> build_search_table(const library::Index& index) {
  auto table = std::make_shared<SearchTable>();
  table->tracks.reserve(index.track_count);
  for (uint64_t album_id : index.album_order) {
    const library::Album& album = index.albums.at(album_id);
    table->tracks.insert(table->tracks.end(), album.track_ids.begin(), album.track_ids.end());
    append_lower(table->albumText.text, album.title);
    append_lower(table->albumText.text, album.artist);
    table->albumText.end_record();
  }
  table->trackText.starts.reserve(table->tracks.size() + 1);
  for (uint64_t id : table->tracks) {
    const library::LibraryEntry* e = find_track(index, id);
    if (e) append_track(table->trackText.text, *e);
    table->trackText.end_record();
  }
  const library::ViewBucket& artists = index.views[library::kViewArtists];
  for (uint64_t name : artists.order) {
    append_lower(table->artistText.text, artists.entries.at(name).name);
    table->artistText.end_record();
  }
  return table;
}

std::shared_ptr<const SearchTable> search_table(const std::shared_ptr<const library::Index>& index) {
  static std::mutex mutex;
  static std::weak_ptr<const library::Index> owner;
  static std::shared_ptr<const SearchTable> table;
  std::lock_guard<std::mutex> lock(mutex);
  if (!table || owner.lock() != index) {
    table = build_search_table(*index);
    owner = index;
  }
  return table;
}

size_t find_bytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// The ids whose record holds any term, in list order. A term without kFieldBreak cannot
// reach across a field's end, so any hit lies inside one field; a term holding it is
// checked field by field.
std::vector<uint64_t> kept_ids(const std::vector<uint64_t>& ids, const SearchTexts& texts,
                               const std::vector<std::string>& terms) {
  std::vector<char> hit(ids.size(), 0);
  const std::string_view all(texts.text);
  for (const std::string& term : terms) {
    if (term.find(kFieldBreak) == std::string::npos) {
      size_t pos = 0;
      while ((pos = find_bytes(all, term, pos)) != std::string_view::npos) {
        const size_t record =
            static_cast<size_t>(std::upper_bound(texts.starts.begin(), texts.starts.end(), pos) - texts.starts.begin()) - 1;
        hit[record] = 1;
        pos = texts.starts[record + 1];
      }
      continue;
    }
    for (size_t r = 0; r < ids.size(); ++r) {
      for (size_t start = texts.starts[r]; !hit[r] && start < texts.starts[r + 1];) {
        const size_t end = all.find(kFieldBreak, start);
        if (all.substr(start, end - start).find(term) != std::string_view::npos) hit[r] = 1;
        start = end + 1;
      }
    }
  }
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i)
    if (hit[i]) kept.push_back(ids[i]);
  return kept;
}

SoapOutArgs browse_as_search(const std::string& object_id, uint32_t start, uint32_t count, const SoapContext& ctx) {
  const SoapArgMap args{{"ObjectID", object_id},
                        {"BrowseFlag", "BrowseDirectChildren"},
                        {"StartingIndex", std::to_string(start)},
                        {"RequestedCount", std::to_string(count)}};
  return content_directory_browse(args, ctx);
}

}  // namespace

void prepare_search_texts() { search_table(library::library_snapshot()); }

SearchCriteria parse_search_criteria(const std::string& criteria) {
  SearchCriteria out;
  const std::string_view t(criteria);
  std::string_view value;
  for (size_t pos = 0; pos < t.size(); ++pos) {
    if (class_match_at(t, pos, value) != std::string_view::npos) {
      out.classFilter = std::string(value);
      break;
    }
  }
  for (size_t pos = 0; pos < t.size();) {
    bool equals_term = false;
    const size_t end = term_match_at(t, pos, value, equals_term);
    if (end == std::string_view::npos) {
      ++pos;
      continue;
    }
    (equals_term ? out.equalsTerms : out.terms).push_back(unescape_quoted(value));
    pos = end;
  }
  return out;
}

bool matches_any_term(const std::vector<std::string>& fields, const std::vector<std::u16string>& terms) {
  for (const std::string& field : fields) {
    const std::u16string lower = to_lower_wide(field);
    for (const std::u16string& term : terms)
      if (term.size() <= lower.size() && lower.find(term) != std::u16string::npos) return true;
  }
  return false;
}

SoapOutArgs content_directory_search(const SoapArgMap& args, const SoapContext& ctx) {
  begin_cds_request();
  std::string container = soap_arg(args, "ContainerID");
  if (container.empty()) container = "0";
  const std::string criteria = soap_arg(args, "SearchCriteria");
  const uint32_t start = soap_uint_arg(args, "StartingIndex");
  const uint32_t count = soap_uint_arg(args, "RequestedCount");
  const SearchCriteria parsed = parse_search_criteria(criteria);
  const std::string& cls = parsed.classFilter;
  const bool item_search = cls.empty() || starts_with(cls, "object.item");
  std::vector<std::string> terms;  // lower-cased, in UTF-8 like the search texts
  const auto add_terms = [&terms](const std::vector<std::string>& raws) {
    for (const std::string& raw : raws) {
      // The argument map is unescaped already; a control point that escaped twice still
      // gets a plain-text match.
      const std::string term = xml_unescape(raw);
      if (!term.empty()) terms.push_back(wide_to_utf8(to_lower_wide(term)));
    }
  };
  add_terms(parsed.terms);
  // An exact match is looked for like "contains" where tracks, albums or artists are
  // searched: a control point that asks for one album or artist checks the exact value
  // itself, and every track of a large library in one answer overflowed its buffer.
  // Elsewhere it is left out, as before, and the class alone answers.
  if (item_search || starts_with(cls, "object.container.album") || starts_with(cls, "object.container.person"))
    add_terms(parsed.equalsTerms);
  const std::string sort = soap_arg(args, "SortCriteria");
  const std::string filter = soap_arg(args, "Filter");
  const std::string window = std::to_string(start) + "+" + std::to_string(count);
  if (log_enabled() && log_debug_on())
    log_line(kLogDebug, "cds",
             "Search request: container=" + container + " criteria=[" + criteria + "] " + window + " sort=[" +
                 sort + "] filter=[" + filter + "] (from " + ctx.clientAddress + ")");

  BrowsePage page;
  page.index = library::library_snapshot();
  page.startingIndex = start;
  page.requestedCount = count;
  page_begin(page, ctx);
  std::string label;

  if (terms.empty()) {
    if (starts_with(cls, "object.container.album")) return browse_as_search("A", start, count, ctx);
    if (starts_with(cls, "object.container.person")) return browse_as_search("R", start, count, ctx);
    if (starts_with(cls, "object.container.genre")) return browse_as_search("G", start, count, ctx);
    if (starts_with(cls, "object.container.storageFolder")) return browse_as_search("F", start, count, ctx);
    if (starts_with(cls, "object.container.playlistContainer")) {
      label = "playlists (none)";
    } else if (item_search && container == "0") {
      label = "all tracks";
      page_entries(page, search_table(page.index)->tracks);
    } else {
      if (log_enabled() && log_debug_on())
        log_line(kLogDebug, "cds", "Search " + container + " [" + criteria + "] -> answered as Browse");
      return browse_as_search(container, start, count, ctx);
    }
  } else {
    label = "text";
    const library::Index& index = *page.index;
    const std::shared_ptr<const SearchTable> table = search_table(page.index);
    if (starts_with(cls, "object.container.album")) {
      const std::vector<uint64_t> kept = kept_ids(index.album_order, table->albumText, terms);
      page_children(page, kept.size(), [&](uint64_t i) {
        const library::Album& album = index.albums.at(kept[i]);
        return didl_album_container(index, "A:" + hex_id(kept[i]), "A", album, album.track_ids.size(),
                                    first_track_id(album), ctx);
      });
    } else if (starts_with(cls, "object.container.person")) {
      const library::ViewBucket& artists = index.views[library::kViewArtists];
      const std::vector<uint64_t> kept = kept_ids(artists.order, table->artistText, terms);
      const TagView& view = *find_tag_view('R');
      page_children(page, kept.size(),
                    [&](uint64_t i) { return didl_tag_container(view, kept[i], artists.entries.at(kept[i])); });
    } else if (item_search) {
      page_entries(page, kept_ids(table->tracks, table->trackText, terms));
    }
  }
  page_end(page);

  if (log_enabled() && log_debug_on())
    log_line(kLogDebug, "cds",
             "Search " + container + " [" + criteria + "] (" + label + ") " + window + " sort=[" + sort +
                 "] filter=[" + filter + "] -> " + std::to_string(page.numberReturned) + " of " +
                 std::to_string(page.totalMatches) + " (from " + ctx.clientAddress + ")" + res_url_summary());
  log_didl_objects(page.result, page.escaped);
  return page_answer(std::move(page));
}
