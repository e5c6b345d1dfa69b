/*
 * Fills gaps in track tags from the tagged tracks of the same folder, the file name and the folder
 * names, and tells copies in different formats apart by a title suffix. fill_tags_from_names
 * drives it: it clears what an earlier run filled, groups tracks by parent folder, lets the apply
 * hook run, fills each group and then marks format copies. Values filled here set a bit in
 * filled_fields, which is how the next run tells them from the file's own tags. The order matters,
 * since later steps read what earlier ones left in the entries.
 */
#include "server/library/tags_from_names.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "server/base/server_log.h"
#include "server/library/album_labels.h"
#include "server/library/filled_tag_links.h"
#include "server/library/name_parsing.h"
#include "server/library/text_convert.h"
#include "shared/log/process_log.h"

namespace library {

namespace {

std::atomic<bool> g_tags_from_names{true};
// Keeps number and title apart: track 1 "2 x" and track 12 " x" would otherwise build the same
// key.
constexpr char16_t kKeySeparator = 0x001F;

// Folders hold few distinct values, so a short list of them beats a map.
template <typename T>
const T* most_common_of(const std::vector<const T*>& values) {
  const T* best = nullptr;
  size_t best_count = 0;
  std::vector<std::pair<const T*, size_t>> counts;
  for (const T* v : values) {
    size_t c = 0;
    for (auto& [value, n] : counts) {
      if (*value == *v) {
        c = ++n;
        break;
      }
    }
    if (c == 0) counts.emplace_back(v, c = 1);
    // Strictly greater, so among equal counts the value that got there first wins: A, B, B, A
    // gives B. The result thus depends on the order of the values, which is why groups are sorted
    // before they are counted.
    if (c > best_count) {
      best_count = c;
      best = v;
    }
  }
  return best;
}

template <typename T>
T most_common(const std::vector<T>& values) {
  std::vector<const T*> ptrs;
  for (const T& v : values) ptrs.push_back(&v);
  const T* best = most_common_of(ptrs);
  return best ? *best : T{};
}

// The group's tracks in the folder's track order (stable across a scan and a cache
// load), tracks the folder does not list after them by id.
std::vector<LibraryEntry*> order_group(Index& index, uint64_t parent_id, std::vector<LibraryEntry*> group) {
  constexpr size_t kSmallFolder = 64;
  const LibraryEntry* folder = find_track(index, parent_id);
  static const std::vector<uint64_t> kNone;
  // Without a folder entry the list is empty, each position is SIZE_MAX and the ids alone set the
  // order.
  const std::vector<uint64_t>& children = folder ? folder->children : kNone;
  std::unordered_map<uint64_t, size_t> position;
  if (children.size() > kSmallFolder) {
    // emplace keeps the first position of a repeated id, as the scan for small folders does.
    for (size_t i = 0; i < children.size(); ++i) position.emplace(children[i], i);
  }
  auto pos = [&](const LibraryEntry* e) -> size_t {
    if (children.size() <= kSmallFolder) {
      for (size_t i = 0; i < children.size(); ++i) {
        if (children[i] == e->id) return i;
      }
      return SIZE_MAX;
    }
    auto it = position.find(e->id);
    return it == position.end() ? SIZE_MAX : it->second;
  };
  std::sort(group.begin(), group.end(), [&](const LibraryEntry* a, const LibraryEntry* b) {
    size_t pa = pos(a), pb = pos(b);
    if (pa != pb) return pa < pb;
    return a->id < b->id;
  });
  return group;
}

}  // namespace

bool tags_from_names_enabled() { return g_tags_from_names.load(); }
void set_tags_from_names(bool on) { g_tags_from_names.store(on); }

std::string most_common_value(const std::vector<std::string>& values) { return most_common(values); }

std::vector<std::string> most_common_value(const std::vector<std::vector<std::string>>& values) {
  return most_common(values);
}

void clear_filled_tags(LibraryEntry& entry) {
  TrackTags& t = entry.tags;
  // Only fields with their bit set are emptied; values from the file's own tags have no bit and
  // stay.
  uint16_t f = entry.filled_fields;
  if (f & kFilledTitle) t.title.clear();
  if (f & kFilledAlbum) t.album.clear();
  if (f & kFilledArtists) t.artists.clear();
  if (f & kFilledAlbumArtists) t.album_artists.clear();
  if (f & kFilledTrackNumber) t.track_number = 0;
  if (f & kFilledDate) t.date.clear();
  if (f & kFilledDiscNumber) t.disc_number = 0;
  if (f & kFilledGenres) t.genres.clear();
  if (f & kFilledComposers) t.composers.clear();
  entry.filled_fields = 0;
  // mark_format_copies builds its keys from title plus suffix, so suffixes left from an earlier
  // run would make copies look like different tracks.
  clear_title_suffix(entry);
}

namespace {

// A track whose tags leave out a value the names may give.
bool considered(const TrackTags& t) {
  // One of the two artist lists is enough. A missing disc number alone does not count, though
  // fill_track adds one when it gets the track for another reason.
  return t.title.empty() || t.album.empty() || (t.artists.empty() && t.album_artists.empty()) ||
         t.track_number == 0 || t.date.empty();
}

// The values most of a folder's tagged tracks share.
struct CommonTags {
  // A member stays empty when no track in the folder has that value.
  std::string album, date;
  std::vector<std::string> artists, album_artists;
};

CommonTags common_tags(const std::vector<LibraryEntry*>& group) {
  std::vector<const std::string*> albums, dates;
  std::vector<const std::vector<std::string>*> artists, album_artists;
  for (const LibraryEntry* t : group) {
    // Only tracks that have the value vote: one tagged track among nine bare ones is enough to set
    // the album.
    if (!t->tags.album.empty()) albums.push_back(&t->tags.album);
    if (!t->tags.date.empty()) dates.push_back(&t->tags.date);
    if (!t->tags.artists.empty()) artists.push_back(&t->tags.artists);
    if (!t->tags.album_artists.empty()) album_artists.push_back(&t->tags.album_artists);
  }
  auto value_or_empty = [](const auto* p) { return p ? *p : std::remove_cv_t<std::remove_pointer_t<decltype(p)>>{}; };
  CommonTags c;
  c.album = value_or_empty(most_common_of(albums));
  c.date = value_or_empty(most_common_of(dates));
  c.artists = value_or_empty(most_common_of(artists));
  c.album_artists = value_or_empty(most_common_of(album_artists));
  return c;
}

// Fills one track from the tracks beside it, its file name and its folders, in that order
// of trust, and counts where the values came from.
template <class FolderValues>
void fill_track(LibraryEntry& entry, const CommonTags& common, FolderValues&& folder_values,
                NameFillStats& stats) {
  LibraryEntry* e = &entry;
  TrackTags& t = e->tags;
  uint16_t before = e->filled_fields;
  bool tagged = false, file = false, folders = false;
  TrackNameParts parts = parse_track_file_name(e->name);
  // Title, track and disc number belong to the single track, so they come from its file name and
  // not from its neighbours.
  if (t.title.empty() && !parts.title.empty()) {
    t.title = parts.title;
    e->filled_fields |= kFilledTitle;
    file = true;
  }
  if (t.track_number == 0 && parts.track_number != 0) {
    t.track_number = parts.track_number;
    e->filled_fields |= kFilledTrackNumber;
    file = true;
  }
  if (t.disc_number == 0 && parts.disc_number != 0) {
    t.disc_number = parts.disc_number;
    e->filled_fields |= kFilledDiscNumber;
    file = true;
  }
  if (t.album.empty()) {
    if (!common.album.empty()) {
      t.album = common.album;
      tagged = true;
    } else if (!parts.album.empty()) {
      t.album = parts.album;
      file = true;
    } else if (!folder_values().album.empty()) {
      t.album = folder_values().album;
      folders = true;
    }
    if (!t.album.empty()) e->filled_fields |= kFilledAlbum;
  }
  if (t.artists.empty() && t.album_artists.empty()) {
    if (!common.artists.empty()) {
      t.artists = common.artists;
      e->filled_fields |= kFilledArtists;
      if (!common.album_artists.empty()) {
        t.album_artists = common.album_artists;
        e->filled_fields |= kFilledAlbumArtists;
      }
      tagged = true;
    } else if (!common.album_artists.empty()) {
      t.album_artists = common.album_artists;
      e->filled_fields |= kFilledAlbumArtists;
      tagged = true;
    } else if (!parts.artist.empty()) {
      t.artists = {parts.artist};
      e->filled_fields |= kFilledArtists;
      file = true;
    } else if (!folder_values().artist.empty()) {
      std::u16string low = to_lower_wide(folder_values().artist);
      // Such a folder name describes the album, not who plays the track, so it goes to the album
      // artists in one fixed spelling.
      if (low == u"various artists" || low == u"various") {
        t.album_artists = {"Various Artists"};
        e->filled_fields |= kFilledAlbumArtists;
      } else {
        t.artists = {folder_values().artist};
        e->filled_fields |= kFilledArtists;
      }
      folders = true;
    }
  }
  // File names give no date: TrackNameParts has no member for one.
  if (t.date.empty()) {
    if (!common.date.empty()) {
      t.date = common.date;
      e->filled_fields |= kFilledDate;
      tagged = true;
    } else if (!folder_values().year.empty()) {
      t.date = folder_values().year;
      e->filled_fields |= kFilledDate;
      folders = true;
    }
  }
  // A track counts once as filled but may count under several sources, such as an album from its
  // neighbours and a title from its file name, so the sources can add up to more than filled.
  if (e->filled_fields != before) {
    ++stats.filled;
    if (tagged) ++stats.from_tagged;
    if (file) ++stats.from_file_name;
    if (folders) ++stats.from_folders;
  }
}

void fill_group(const Index& index, uint64_t parent_id, std::vector<LibraryEntry*>& group,
                const std::unordered_set<uint64_t>& root_ids, NameFillStats& stats) {
  const LibraryEntry* folder = find_track(index, parent_id);
  // Only groups with a track to consider need the values of the tracks beside it.
  if (std::none_of(group.begin(), group.end(), [](const LibraryEntry* e) { return considered(e->tags); }))
    return;
  // Worked out once before the loop, so a value filled into one track is not a vote for the next.
  const CommonTags common = common_tags(group);
  // The folder names are parsed on first use and at most once per group; without a folder entry
  // the tags stay empty.
  bool folder_parsed = false;
  FolderNameTags folder_tags;
  auto folder_values = [&]() -> const FolderNameTags& {
    if (!folder_parsed && folder) folder_tags = split_artist_album(index, *folder, root_ids);
    folder_parsed = true;
    return folder_tags;
  };
  for (LibraryEntry* e : group)
    if (considered(e->tags)) fill_track(*e, common, folder_values, stats);
}

// Copies of one track in several formats get the format in their title.
void mark_format_copies(std::vector<LibraryEntry*>& group, std::vector<uint32_t>& numbers,
                        NameFillStats& stats) {
  // Copies share a track number; most folders have none twice.
  numbers.clear();
  for (const LibraryEntry* e : group) {
    if (e->tags.track_number != 0) numbers.push_back(e->tags.track_number);
  }
  std::sort(numbers.begin(), numbers.end());
  // Without a repeated number no two tracks can share a key, so the map is not built.
  if (std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end()) return;
  std::map<std::u16string, std::vector<LibraryEntry*>> by_key;
  for (LibraryEntry* e : group) {
    if (e->tags.track_number == 0) continue;
    std::string num = std::to_string(e->tags.track_number);
    std::u16string key(num.begin(), num.end());
    key += kKeySeparator;
    key += to_lower_wide((e->tags.title.empty() ? e->name : e->tags.title) + e->extras.get().title_suffix);
    by_key[key].push_back(e);
  }
  for (auto& [key, copies] : by_key) {
    if (copies.size() < 2) continue;
    std::vector<std::string> labels;
    for (LibraryEntry* e : copies) labels.push_back(audio_format_label(*e));
    // Sorted apart, because labels has to stay in step with copies.
    std::vector<std::string> distinct = labels;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Copies with one common label get no suffix, as it would not tell them apart. With labels X,
    // X and Y all three get one.
    if (distinct.size() < 2) continue;
    for (size_t i = 0; i < copies.size(); ++i) {
      copies[i]->extras.edit().title_suffix = " [" + labels[i] + "]";
      ++stats.format_titles;
    }
  }
}

}  // namespace

NameFillStats fill_tags_from_names(Index& index) {
  NameFillStats stats;
  // Each folder's tracks are filled on their own, so the folders' order does not matter.
  std::unordered_map<uint64_t, std::vector<LibraryEntry*>> groups;
  groups.reserve(index.folder_count + 1);
  // A folder's tracks mostly lie together in the table: its group is looked up once for
  // them, and sized at first for what the folder lists.
  uint64_t last_parent = 0;
  // May be kept across insertions: unordered_map does not move its elements when it grows.
  std::vector<LibraryEntry*>* group = nullptr;
  for (auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    // Done for the whole library before any folder is counted, so earlier guesses are not taken
    // for tags in common_tags.
    clear_filled_tags(e);
    // Testing the pointer covers the first track, whose parent id could equal the initial 0.
    if (!group || e.parent_id != last_parent) {
      last_parent = e.parent_id;
      group = &groups[e.parent_id];
      if (group->empty()) {
        if (const LibraryEntry* folder = find_track(index, e.parent_id)) group->reserve(folder->children.size());
      }
    }
    group->push_back(&e);
  }
  for (auto& [parent, group] : groups) group = order_group(index, parent, std::move(group));

  // Runs on cleared entries and before the folder values are counted, so any tags it sets take
  // part in that count.
  if (const auto& apply = filled_tag_links().apply) apply(index);

  std::unordered_set<uint64_t> root_ids(index.root_folders.begin(), index.root_folders.end());
  if (tags_from_names_enabled())
    for (auto& [parent_id, group] : groups) fill_group(index, parent_id, group, root_ids, stats);

  std::vector<uint32_t> numbers;  // one buffer for every folder
  // Comes after filling, since track numbers and titles taken from file names are part of the key.
  // It runs with filling switched off too.
  for (auto& [parent_id, group] : groups) mark_format_copies(group, numbers, stats);
  return stats;
}

void log_name_fill_stats(const NameFillStats& s) {
  bool on = tags_from_names_enabled();
  // With filling off there is still a line when format suffixes were added.
  if (!(on || s.format_titles != 0) || !log_enabled() || !log_info_on()) return;
  std::string text = "tags from folder and file names: ";
  if (!tags_from_names_enabled()) text += "(off) ";
  text += std::to_string(s.filled) + " track(s) filled - " + std::to_string(s.from_tagged) +
          " from tagged files beside them, " + std::to_string(s.from_file_name) +
          " from the file name, " + std::to_string(s.from_folders) + " from folder names; " +
          std::to_string(s.format_titles) + " track(s) in several formats got the format in the title";
  log_line(kLogInfo, "library", text);
}

}  // namespace library
