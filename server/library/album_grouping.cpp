/*
 * Builds the album side of the library index from its flat table of files and folders. Tracks are
 * gathered under an id made from title and album folder, parts of one release in neighbouring
 * folders are merged, and each album then gets its track order, artist, format and year. Copies
 * are labelled, albums sorted and tag views built from that result, so the steps depend on their
 * order. They share one Grouping record, and the index receives the finished tables at the end.
 */
#include "server/library/album_grouping.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "server/library/album_labels.h"
#include "server/library/library_ids.h"
#include "server/library/natural_order.h"
#include "server/library/tag_views.h"
#include "server/library/text_convert.h"
#include "server/library/wide_pattern.h"

namespace library {

namespace {

// Keeps title and number apart in a key: without it, "Live1" with number 2 and "Live" with number
// 12 would both read "live12".
constexpr char16_t kKeySeparator = 0x001F;

struct DiscPatterns {
  std::wregex leading;
  std::wregex trailing;
};

// The leading pattern takes names such as "CD 2 - Bonus", the trailing one names such as "Blue
// (Disc 2)". At most two digits count as a disc number, so "CD 1999" matches neither. The trailing
// form needs a separator or bracket before the word, which keeps "ABCD 2" out. Compiled once, on
// first use.
const DiscPatterns& disc_patterns() {
  static const DiscPatterns patterns{
      std::wregex(LR"(^\s*(?:cd|disc|disk)\s*[-_.#]?\s*(\d{1,2})(?:\s*(?:of|/)\s*\d{1,2})?(?![\d\w])(.*)$)",
                  std::regex::ECMAScript | std::regex::icase),
      std::wregex(LR"(^(.*?)(?:[\s\-_,:]+|[\s\-_,:]*[\(\[]\s*)(?:cd|disc|disk)\s*[-_.#]?\s*(\d{1,2})(?:\s*(?:of|/)\s*\d{1,2})?\s*[\)\]]?\s*$)",
                  std::regex::ECMAScript | std::regex::icase)};
  return patterns;
}

// The lower-cased title, the separator and the number: a key made once per album, in one
// allocation.
std::u16string lower_key(const std::u16string& title, uint64_t number) {
  std::u16string key;
  // 21 is the separator plus the 20 digits of the largest 64-bit number.
  key.reserve(title.size() + 21);
  for (char16_t c : title) key += lower_code_unit(c);
  key += kKeySeparator;
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  for (const char* d = digits; d != end; ++d) key += static_cast<char16_t>(*d);
  return key;
}

bool is_label_punct(char16_t c) {
  static const std::u16string set = u" \t-_,.:;()[]{}";
  return set.find(c) != std::u16string::npos;
}

// Expects digits alone and does not check them. The patterns pass one or two, so the value stays
// below 100; "07" gives 7, and "00" gives 0, which reads as no disc.
int parse_small_number(const std::u16string& digits) {
  int v = 0;
  for (char16_t c : digits) v = v * 10 + (c - u'0');
  return v;
}

// Both patterns need one of the words "cd", "disc" or "disk"; most names have none, and
// the patterns are slow.
bool may_hold_disc_word(const std::u16string& name) {
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // Setting bit 0x20 lower-cases ASCII letters. A false hit, such as the "di" in "Radio", only
    // costs a run of the patterns.
    char16_t a = name[i] | 0x20, b = name[i + 1] | 0x20;
    if ((a == u'c' && b == u'd') || (a == u'd' && b == u'i')) return true;
  }
  return false;
}

}  // namespace

// Case does not count: "Blue" and "BLUE" in one album folder share an id, while the same title
// under another folder gets its own key.
uint64_t album_id(const std::u16string& title, uint64_t album_folder_id) {
  return hash_wide(lower_key(title, album_folder_id));
}

std::u16string trim_label_punct(const std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_label_punct(text[b])) ++b;
  while (e > b && is_label_punct(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Returns the disc number in a folder name or album text, or 0. "Blue (Disc 2)" gives 2 with
// remainder "Blue"; a bare "CD 1" gives 1 with an empty remainder, which callers have to expect. A
// name that matches nothing comes back whole. The remainder pointer may be null.
int disc_folder_match(const std::u16string& name, std::u16string* remainder) {
  if (!may_hold_disc_word(name)) {
    if (remainder) *remainder = name;
    return 0;
  }
  const DiscPatterns& p = disc_patterns();
  std::wsmatch m;
  std::wstring storage;
  if (match_whole(p.leading, name, m, storage)) {
    int disc = parse_small_number(group_text(m, 1));
    if (remainder) *remainder = trim_label_punct(group_text(m, 2));
    return disc;
  }
  if (match_whole(p.trailing, name, m, storage)) {
    int disc = parse_small_number(group_text(m, 2));
    if (remainder) *remainder = trim_label_punct(group_text(m, 1));
    return disc;
  }
  if (remainder) *remainder = name;
  return 0;
}

// Only the first four bytes are checked: "1999-05-01" gives "1999", while "05/1999" gives an empty
// string.
std::string year_of_date(const std::string& date) {
  if (date.size() < 4) return {};
  for (int i = 0; i < 4; ++i) {
    if (date[i] < '0' || date[i] > '9') return {};
  }
  return date.substr(0, 4);
}

namespace {

// The first artist that all tracks agree on, ignoring case, in the spelling of the first track.
// One track with an empty list is enough to make the result empty, as is an empty track list.
std::string first_artist_of(const std::vector<const LibraryEntry*>& tracks, bool album_artists) {
  const std::string* first = nullptr;
  std::u16string first_lower;
  for (const LibraryEntry* t : tracks) {
    const auto& list = album_artists ? t->tags.album_artists : t->tags.artists;
    if (list.empty()) return {};
    if (!first) {
      first = &list.front();
      first_lower = to_lower_wide(*first);
    } else if (list.front() != *first && to_lower_wide(list.front()) != first_lower) {
      return {};
    }
  }
  return first ? *first : std::string();
}

}  // namespace

std::string common_first_artist(const Index& index, const Album& album, bool album_artists) {
  std::vector<const LibraryEntry*> tracks;
  for (uint64_t id : album.track_ids) {
    const LibraryEntry* t = find_track(index, id);
    // An id missing from the index makes the whole answer empty rather than leaving that track
    // out.
    if (!t) return {};
    tracks.push_back(t);
  }
  return first_artist_of(tracks, album_artists);
}

namespace {

// Each album's tracks with their disc numbers (0: none), beside its track_ids.
struct TrackRef {
  // Points into index.entries, so the entries have to stay in place until the grouping is done.
  const LibraryEntry* entry;
  int32_t disc;
};

struct Visit {
  uint64_t parent_id;
  uint64_t id;
  const LibraryEntry* entry;
};

// What the steps of the grouping hand on to each other.
struct Grouping {
  std::unordered_map<uint64_t, Album> albums;
  // Holds as many items as the album's track_ids: both are extended together, and step 3
  // overwrites track_ids by position from this list.
  std::unordered_map<uint64_t, std::vector<TrackRef>> members;
  // The folder that went into the album's id: the tracks' own folder, or its parent when the
  // folder name carries a disc number.
  std::unordered_map<uint64_t, uint64_t> album_folder_of;
  // Albums with at least one track from a folder whose name carries a disc number.
  std::unordered_set<uint64_t> disc_folder_albums;
};

// Tracks are visited folder by folder, each in id order, so that a scan and a cache load
// of the same files pick the same spelling for a title that differs only in case.
std::vector<Visit> tracks_in_folder_order(const Index& index) {
  std::vector<Visit> visit;
  visit.reserve(index.entries.size());
  for (const auto& [id, e] : index.entries) {
    if (!e.is_folder) visit.push_back({e.parent_id, id, &e});
  }
  std::sort(visit.begin(), visit.end(), [](const Visit& a, const Visit& b) {
    if (a.parent_id != b.parent_id) return a.parent_id < b.parent_id;
    return a.id < b.id;
  });
  return visit;
}

// Step 1: tracks to albums. Folder names are matched once per folder.
void group_tracks(const Index& index, const std::vector<Visit>& visit, Grouping& g) {
  auto& albums = g.albums;
  auto& album_folder_of = g.album_folder_of;
  auto& disc_folder_albums = g.disc_folder_albums;
  auto& members = g.members;
  std::unordered_map<std::string, std::u16string> album_titles;
  uint64_t last_parent = 0;
  bool have_last = false;
  const LibraryEntry* parent = nullptr;
  const LibraryEntry* album_folder = nullptr;
  uint64_t album_folder_id = 0;
  int disc_in_name = 0;
  std::u16string parent_remainder;
  const std::string* last_album_text = nullptr;
  uint64_t last_aid = 0;
  uint64_t current_aid = 0;
  Album* current_album = nullptr;
  std::vector<TrackRef>* current_members = nullptr;
  // Tracks in folder order lie all over the table: what is read of them is fetched a few
  // tracks ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < visit.size(); ++i) {
    if (i + kAhead < visit.size()) {
      const LibraryEntry* ahead = visit[i + kAhead].entry;
      __builtin_prefetch(ahead);
      __builtin_prefetch(&ahead->tags.album);
      __builtin_prefetch(&ahead->tags.disc_number);
    }
    const uint64_t parent_id = visit[i].parent_id;
    const LibraryEntry& track = *visit[i].entry;
    const uint64_t tid = track.id;
    if (!have_last || parent_id != last_parent) {
      // What the folder says is the same for all of its tracks.
      have_last = true;
      last_parent = parent_id;
      // The album id depends on the folder, so equal album text must not carry the last id over
      // into a new folder.
      last_album_text = nullptr;
      parent = find_track(index, parent_id);
      disc_in_name = 0;
      parent_remainder.clear();
      if (parent) disc_in_name = disc_folder_match(utf8_to_wide(parent->name), &parent_remainder);
      album_folder_id = parent_id;
      // For "Blue/CD 1" and "Blue/CD 2" both discs are filed under "Blue", so tracks with the same
      // title get one id. A disc folder with parent id 0 stays its own album folder.
      if (disc_in_name != 0 && parent && parent->parent_id != 0) album_folder_id = parent->parent_id;
      album_folder = find_track(index, album_folder_id);
    }
    // The tag wins over the folder: a track tagged disc 3 inside "CD 1" counts as disc 3.
    const int32_t disc = track.tags.disc_number != 0 ? static_cast<int32_t>(track.tags.disc_number)
                                                      : disc_in_name;

    uint64_t aid;
    if (last_album_text && *last_album_text == track.tags.album) {
      aid = last_aid;
    } else {
      std::u16string made;
      const std::u16string* title_ptr = &made;
      if (!track.tags.album.empty()) {
        // The patterns are slow; an album's tracks share their album text.
        auto it = album_titles.find(track.tags.album);
        if (it == album_titles.end()) {
          std::u16string t = utf8_to_wide(track.tags.album);
          std::u16string rest;
          // "Blue (Disc 2)" becomes "Blue", so the discs of a set share a title. Text that is
          // nothing but "CD 1" would leave an empty title and is kept whole.
          if (disc_folder_match(t, &rest) != 0 && !rest.empty()) t = rest;
          it = album_titles.emplace(track.tags.album, std::move(t)).first;
        }
        title_ptr = &it->second;
      } else if (disc_in_name != 0) {
        // Without an album tag, a folder "CD 2 - Bonus" gives the title "Bonus", and a bare "CD 2"
        // takes the name of the album folder.
        if (!parent_remainder.empty()) title_ptr = &parent_remainder;
        else if (album_folder) made = utf8_to_wide(album_folder->name);
        else made = utf8_to_wide(track.name);
      } else {
        made = utf8_to_wide(parent ? parent->name : track.name);
      }
      const std::u16string& title = *title_ptr;
      aid = album_id(title, album_folder_id);
      Album& album = albums[aid];
      const bool whole_run = parent || !track.tags.album.empty();
      // True for a newly made album only; later tracks with the same id keep the first spelling
      // and folder.
      if (album.title.empty() && album.track_ids.empty()) {
        album.title = wide_to_utf8(title);
        if (album_folder) {
          album.folder_path = album_folder->path;
          album.folder_name = album_folder->name;
        }
        album_folder_of[aid] = album_folder_id;
        if (whole_run) {
          // The folder's next tracks with the same album text join it: room for them at
          // once instead of doubling up to it.
          size_t run = 1;
          while (i + run < visit.size() && visit[i + run].parent_id == parent_id &&
                 visit[i + run].entry->tags.album == track.tags.album)
            ++run;
          album.track_ids.reserve(run);
          members[aid].reserve(run);
        }
      }
      // Without a parent entry the title comes from the track's own name.
      if (whole_run) {
        last_album_text = &track.tags.album;
        last_aid = aid;
      } else {
        last_album_text = nullptr;
      }
    }
    if (disc_in_name != 0) disc_folder_albums.insert(aid);
    // Inserting into an unordered_map leaves its elements where they are, so these pointers
    // survive later insertions and save two lookups per track within a run.
    if (aid != current_aid || !current_album) {
      current_aid = aid;
      current_album = &albums[aid];
      current_members = &members[aid];
    }
    current_album->track_ids.push_back(tid);
    current_members->push_back({&track, disc});
  }
}

// Step 2: merge the parts of one release lying in neighbouring folders.
void merge_neighbouring_parts(const Index& index, Grouping& g) {
  auto& albums = g.albums;
  auto& album_folder_of = g.album_folder_of;
  auto& disc_folder_albums = g.disc_folder_albums;
  auto& members = g.members;
  // Each group is merged on its own, so their order does not matter.
  std::unordered_map<std::u16string, std::vector<uint64_t>> merge_groups;
  merge_groups.reserve(albums.size());
  for (const auto& [aid, album] : albums) {
    // The folder that holds the parts. A disc-folder album already stores it as its album folder;
    // other albums need one step up. It stays 0 if that folder is not in the index.
    uint64_t x = 0;
    if (disc_folder_albums.count(aid)) {
      x = album_folder_of[aid];
    } else if (const LibraryEntry* f = find_track(index, album_folder_of[aid])) {
      x = f->parent_id;
    }
    merge_groups[lower_key(utf8_to_wide(album.title), x)].push_back(aid);
  }
  for (auto& [key, group] : merge_groups) {
    if (group.size() < 2) continue;
    std::sort(group.begin(), group.end());
    bool mergeable = true;
    uint64_t base = 0;
    bool have_base = false;
    std::set<int32_t> discs_seen;
    for (uint64_t aid : group) {
      const Album& album = albums[aid];
      std::set<int32_t> discs;
      size_t zeros = 0;
      for (const TrackRef& t : members[aid]) {
        if (t.disc == 0) ++zeros;
        else discs.insert(t.disc);
      }
      // A part that mixes numbered and unnumbered tracks gives no clear disc, so its whole group
      // stays unmerged.
      if (zeros != 0 && zeros != album.track_ids.size()) {
        mergeable = false;
        break;
      }
      if (zeros == album.track_ids.size()) {
        // Just one part may be without numbers, since only one can stand in for disc 1.
        if (have_base) {
          mergeable = false;
          break;
        }
        base = aid;
        have_base = true;
        continue;
      }
      for (int32_t d : discs) {
        // A disc number found in two parts points to copies rather than parts: {1, 2} and {2} stay
        // separate albums.
        if (!discs_seen.insert(d).second) mergeable = false;
      }
    }
    if (!mergeable) continue;
    // The unnumbered part would have to become disc 1, but another part already has that number.
    if (have_base && discs_seen.count(1)) continue;
    if (have_base) {
      for (TrackRef& t : members[base]) t.disc = 1;
    }
    auto smallest_disc = [&](uint64_t aid) {
      int32_t best = INT32_MAX;
      for (const TrackRef& t : members[aid]) best = std::min(best, t.disc);
      return best;
    };
    std::vector<std::pair<int32_t, uint64_t>> ordered;
    for (uint64_t aid : group) ordered.emplace_back(smallest_disc(aid), aid);
    std::sort(ordered.begin(), ordered.end());
    // The part with the lowest disc survives with its id, title and folder; the others are
    // appended to it. Erasing the others later does not move it, so this reference stays good.
    Album& first = albums[ordered.front().second];
    for (size_t i = 1; i < ordered.size(); ++i) {
      Album& other = albums[ordered[i].second];
      // Both lists grow in the same order and by the same count, as step 3 needs.
      first.track_ids.insert(first.track_ids.end(), other.track_ids.begin(), other.track_ids.end());
      std::vector<TrackRef>& into = members[ordered.front().second];
      std::vector<TrackRef>& from = members[ordered[i].second];
      into.insert(into.end(), from.begin(), from.end());
    }
    for (size_t i = 1; i < ordered.size(); ++i) {
      albums.erase(ordered[i].second);
      members.erase(ordered[i].second);
    }
  }
}

// Step 3: track order, artist, format text and year. Each track is looked up once.
void order_and_describe(Grouping& g) {
  auto& albums = g.albums;
  auto& members = g.members;
  std::vector<const LibraryEntry*> tracks;
  for (auto& [aid, album] : albums) {
    struct Key {
      int32_t disc;
      const LibraryEntry* entry;
    };
    std::vector<Key> keys;
    keys.reserve(album.track_ids.size());
    // An unnumbered track sorts with disc 1, so it mixes with tracks tagged disc 1 instead of
    // standing before them.
    for (const TrackRef& t : members[aid]) keys.push_back({t.disc == 0 ? 1 : t.disc, t.entry});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.disc != b.disc) return a.disc < b.disc;
      if (a.entry->tags.track_number != b.entry->tags.track_number) {
        return a.entry->tags.track_number < b.entry->tags.track_number;
      }
      int c = natural_compare(utf8_to_wide(a.entry->path), utf8_to_wide(b.entry->path));
      if (c != 0) return c < 0;
      // The id settles full ties, so the order does not depend on how the tracks arrived.
      return a.entry->id < b.entry->id;
    });
    tracks.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
      album.track_ids[i] = keys[i].entry->id;
      tracks.push_back(keys[i].entry);
    }
    // Step 1 gives each album a track as it creates it, and merging only adds more, so front() has
    // something to return.
    const LibraryEntry& first = *tracks.front();

    // Agreement is tested on the first album artist alone, but the text lists all of the first
    // track's: "A" and "B" give "A; B". The fallback to track artists uses the shared first name
    // only.
    if (!first_artist_of(tracks, true).empty()) {
      std::string joined;
      for (const std::string& a : first.tags.album_artists) {
        if (!joined.empty()) joined += "; ";
        joined += a;
      }
      album.artist = joined;
    } else if (std::string a = first_artist_of(tracks, false); !a.empty()) {
      album.artist = a;
    } else {
      bool any = false;
      for (const LibraryEntry* t : tracks) {
        if (!t->tags.artists.empty() || !t->tags.album_artists.empty()) any = true;
      }
      // Tracks that name artists but do not agree get the various-artists text; with no artist on
      // any track the field stays empty.
      album.artist = any ? kVariousArtists : "";
    }
    album.format_label = audio_format_label(first);
    album.year.clear();
    for (const LibraryEntry* t : tracks) {
      std::string y = year_of_date(t->tags.date);
      // Years are four digits here, so comparing text compares numbers: of "1994" and "1987" the
      // album takes "1987", the earliest.
      if (!y.empty() && (album.year.empty() || y < album.year)) album.year = y;
    }
  }
}

// Step 5: display order.
std::vector<uint64_t> display_order(const std::unordered_map<uint64_t, Album>& albums) {
  std::vector<std::pair<std::u16string, uint64_t>> order_keys;
  order_keys.reserve(albums.size());
  for (const auto& [aid, album] : albums) {
    order_keys.emplace_back(to_lower_wide(album.title) + kKeySeparator + to_lower_wide(album.artist) +
                                kKeySeparator + to_lower_wide(album.label),
                            aid);
  }
  std::sort(order_keys.begin(), order_keys.end(), [](const auto& a, const auto& b) {
    int c = natural_compare(a.first, b.first);
    if (c != 0) return c < 0;
    return a.second < b.second;
  });
  std::vector<uint64_t> album_order;
  album_order.reserve(order_keys.size());
  for (const auto& k : order_keys) album_order.push_back(k.second);
  return album_order;
}

}  // namespace

// Replaces the albums, their order and the tag views of an index whose entries are already filled
// in. Step 3 comes before the labels because copies are told by title and artist, and the artist
// is set there.
void build_library_index(Index& index) {
  Grouping g;
  // About one album per folder: sized once instead of rehashing as they grow.
  g.albums.reserve(index.folder_count);
  g.members.reserve(index.folder_count);
  g.album_folder_of.reserve(index.folder_count);

  group_tracks(index, tracks_in_folder_order(index), g);
  merge_neighbouring_parts(index, g);
  order_and_describe(g);
  // Step 4: labels for copies of one title and artist.
  label_album_copies(g.albums);
  std::vector<uint64_t> album_order = display_order(g.albums);
  // Step 6: tag views.
  std::array<ViewBucket, kViewCount> views;
  build_tag_views(index, g.albums, album_order, views);

  // Moved only now: the tag views above still read g.albums, which gives up its contents here.
  index.albums = std::move(g.albums);
  index.album_order = std::move(album_order);
  index.views = std::move(views);
}

}  // namespace library
