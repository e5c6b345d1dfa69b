/*
 * Walks a music folder tree depth first and turns it into library entries. scan_folder lists one
 * folder, descends into its subfolders, builds or reuses its tracks, sorts them, feeds the
 * fingerprint and adds the folder last. Entries go straight into context.index, or, with
 * context.defer_entries set, are noted in context.placed until place_deferred_entries moves them
 * over in the same order. A track whose path, size and write time match the previous snapshot
 * takes its facts and tags from there, and its file is not opened.
 */
#include "server/library/folder_walk.h"

#include <algorithm>

#include "platform/fs/directory_listing.h"
#include "server/base/server_log.h"
#include "server/library/audio_header.h"
#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/library/music_folders.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"
#include "shared/log/process_log.h"

namespace library {

namespace {

constexpr const char* kLogCategory = "library";
// Tried in this order, so "folder.png" wins over "cover.jpg" wherever the two stand in the
// listing.
constexpr const char* kCoverNames[] = {"folder", "cover", "front", "albumart"};

// What the walk keeps of an audio file from the directory listing; size and last_write_time later
// decide whether it counts as unchanged.
struct TrackListing {
  std::string name;
  std::string extension;
  uint64_t size = 0;
  uint64_t last_write_time = 0;
};

bool is_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// path_id without the UTF-16 round trip for the common all-ASCII path: the same bytes
// are hashed (each unit low byte first, the high byte 0).
uint64_t entry_id(const std::string& path) {
  // Both branches must give the same id for the same path, so a change to the hash in path_id has
  // to be made here as well.
  if (!is_ascii(path)) return path_id(path);
  uint64_t h = kIdOffsetBasis;
  for (unsigned char c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h = (h ^ c) * kFnvPrime;
    h = h * kFnvPrime;  // the zero high byte
  }
  // 0 stands for "no entry" in the results of the walk, so a hash of 0 becomes 1.
  return h == 0 ? 1 : h;
}

}  // namespace

// One FNV-1a step. The multiplication after each byte makes the result depend on the order of the
// bytes, so the same tracks in another order give another fingerprint.
void feed_fingerprint_byte(uint64_t& fingerprint, uint8_t value) {
  fingerprint = (fingerprint ^ value) * kFnvPrime;
}

// Low byte first whatever the machine's byte order, and eight bytes each time: 0x0102 feeds 02, 01
// and six zeros.
void feed_fingerprint(uint64_t& fingerprint, uint64_t value) {
  for (int i = 0; i < 8; ++i) feed_fingerprint_byte(fingerprint, static_cast<uint8_t>(value >> (8 * i)));
}

// Feeds each UTF-16 unit low byte first; an empty text leaves the fingerprint as it was.
void feed_fingerprint_text(uint64_t& fingerprint, const std::string& text) {
  for (char16_t u : utf8_to_wide(text)) {
    feed_fingerprint_byte(fingerprint, static_cast<uint8_t>(u & 0xFF));
    feed_fingerprint_byte(fingerprint, static_cast<uint8_t>(u >> 8));
  }
}

// A leading dot starts no extension, so ".flac" has none, and neither has "song.".
std::string file_extension_lower(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string tail = file_name.substr(dot + 1);
  if (is_ascii(tail)) {
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return tail;
  }
  std::u16string ext = utf8_to_wide(tail);
  return wide_to_utf8(lower_case_wide(ext));
}

// Cuts by the same rule as the extension: "a.b.flac" gives "a.b", while ".flac" stays whole.
std::string file_stem(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// A path that ends in a separator is returned whole, so the root "/" still has a name to show.
std::string path_leaf_name(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos || sep + 1 == path.size()) return path;
  return path.substr(sep + 1);
}

// Drops trailing slashes but keeps a lone "/". Ids are hashed from the path text, so "/music/" and
// "/music" would otherwise count as two folders.
std::string library_folder_path(const std::string& setting) {
  std::string path = setting;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Disc 0 counts as disc 1, so an unmarked track 5 comes before track 1 of disc 2; equal numbers
// fall back to the path. all_numbered is one choice for the whole folder: made pair by pair, it
// could rank three tracks in a circle, which std::sort does not allow.
bool track_less(const LibraryEntry& a, const LibraryEntry& b, bool all_numbered) {
  if (all_numbered) {
    uint32_t da = a.tags.disc_number ? a.tags.disc_number : 1;
    uint32_t db = b.tags.disc_number ? b.tags.disc_number : 1;
    if (da != db) return da < db;
    if (a.tags.track_number != b.tags.track_number) return a.tags.track_number < b.tags.track_number;
  }
  return natural_less(utf8_to_wide(a.path), utf8_to_wide(b.path));
}

namespace {

// Where the previous snapshot keeps the tracks of one folder, as (id, position) sorted
// by id. A walk adds a folder's tracks side by side right before the folder itself, so
// its tracks are found there without a lookup in the whole table for each one.
using NearTracks = std::vector<std::pair<uint64_t, size_t>>;

void near_tracks(const ScanContext& context, uint64_t folder_id, NearTracks& near) {
  near.clear();
  if (!context.previous) return;
  const IdTable<LibraryEntry>& previous = context.previous->entries;
  const size_t end = previous.position(folder_id);
  // A folder that is new, or whose id stood for a track before, has no near tracks.
  if (end == IdTable<LibraryEntry>::npos || !previous.at_position(end).second.is_folder) return;
  // The child count includes subfolders, so the range can reach back past the tracks. With the
  // folder at position 40 and 12 children, two of them folders, it covers 28 to 39 while the
  // tracks stand at 30 to 39. The extra entries do no harm, as the search goes by id.
  const size_t begin = end - std::min(end, previous.at_position(end).second.children.size());
  near.reserve(end - begin);
  for (size_t pos = begin; pos < end; ++pos) near.emplace_back(previous.at_position(pos).first, pos);
  std::sort(near.begin(), near.end());
}

// The previous snapshot's entry for an unchanged track and its position there, or null.
const LibraryEntry* unchanged_track(const ScanContext& context, const NearTracks& near, uint64_t id,
                                    const std::string& path, uint64_t size, uint64_t last_write_time,
                                    size_t& position) {
  if (!context.previous) return nullptr;
  const IdTable<LibraryEntry>& previous = context.previous->entries;
  // Pairing the id with 0 finds the first pair of that id. A track that is not near its old folder
  // is looked up in the whole table.
  auto hit = std::lower_bound(near.begin(), near.end(), std::make_pair(id, size_t{0}));
  position = hit != near.end() && hit->first == id ? hit->second : previous.position(id);
  if (position == IdTable<LibraryEntry>::npos) return nullptr;
  const LibraryEntry& old = previous.at_position(position).second;
  // The path is compared as well, because ids ignore ASCII case and two different paths can hash
  // alike.
  if (!old.is_folder && old.file_size == size && old.last_write_time == last_write_time && old.path == path) {
    return &old;
  }
  return nullptr;
}

const LibraryEntry* unchanged_track(const ScanContext& context, const LibraryEntry& entry) {
  size_t position = 0;
  return unchanged_track(context, {}, entry.id, entry.path, entry.file_size, entry.last_write_time, position);
}

// One flag for each position in the previous snapshot, sized on first use. context.previous must
// be set.
std::vector<bool>& previous_taken(ScanContext& context) {
  if (context.previous_taken.size() < context.previous->entries.size()) {
    context.previous_taken.resize(context.previous->entries.size(), false);
  }
  return context.previous_taken;
}

void log_collision(const std::string& skipped, const std::string& other) {
  if (log_enabled()) {
    log_line(kLogWarn, kLogCategory, "id collision, skipping " + skipped + " (same id as " + other + ")");
  }
}

// Notes an unchanged track of a deferring walk, which stands at `position` in the
// previous snapshot; its id, or 0 when the id is taken.
uint64_t add_reused_entry(ScanContext& context, const LibraryEntry* old, size_t position) {
  std::vector<bool>& taken = previous_taken(context);
  if (taken[position]) {
    // Walked twice (folders within each other), or a new entry already has its id.
    auto it = context.placed_ids.find(old->id);
    log_collision(old->path, it != context.placed_ids.end() ? it->second->path : old->path);
    return 0;
  }
  taken[position] = true;
  // old points into the previous snapshot, which must stay alive until place_deferred_entries has
  // copied the entry.
  context.placed.push_back({nullptr, old});
  return old->id;
}

}  // namespace

void read_audio_facts(ScanContext& context, LibraryEntry& entry) {
  if (const LibraryEntry* old = unchanged_track(context, entry)) {
    entry.facts = old->facts;
    entry.tags = old->tags;
    // The tags can include filled-in values, and filled_fields marks which they are, so the two
    // must travel together.
    entry.filled_fields = old->filled_fields;
    return;
  }
  ++context.files_read;
  // A track whose header cannot be read still stays in the library, with whatever facts and tags
  // were found.
  if (!read_audio_header(entry.path, entry.audio_type, entry.file_size, entry.facts, entry.tags)) {
    if (log_enabled() && log_debug_on()) {
      log_line(kLogDebug, kLogCategory, "could not read the audio header of " + entry.path);
    }
  }
}

// Takes the entry and returns its id, or 0 when the id is already in use: the first holder keeps
// it, and the caller must not list the refused entry as a child. When defer_entries is set,
// context.previous must be set too.
uint64_t add_library_entry(ScanContext& context, LibraryEntry&& entry) {
  if (context.defer_entries) {
    // An unchanged track reused under this id holds its place in the previous snapshot.
    const size_t position = context.previous->entries.position(entry.id);
    if (position != IdTable<LibraryEntry>::npos && previous_taken(context)[position]) {
      log_collision(entry.path, context.previous->entries.at_position(position).second.path);
      return 0;
    }
    // Claims the id first; the null address is filled in as soon as the entry has its place in
    // built.
    auto [it, fresh] = context.placed_ids.emplace(entry.id, nullptr);
    if (!fresh) {
      log_collision(entry.path, it->second->path);
      return 0;
    }
    // Marks the old position, so that add_reused_entry refuses an unchanged track that turns up
    // later with this id.
    if (position != IdTable<LibraryEntry>::npos) previous_taken(context)[position] = true;
    // placed and placed_ids keep pointers to this element, so the elements of built must not move
    // until both are cleared.
    LibraryEntry& kept = context.built.emplace_back(std::move(entry));
    it->second = &kept;
    context.placed.push_back({&kept, nullptr});
    return kept.id;
  }
  auto it = context.index.entries.find(entry.id);
  if (it != context.index.entries.end()) {
    log_collision(entry.path, it->second.path);
    return 0;
  }
  uint64_t id = entry.id;
  context.index.entries.emplace(id, std::move(entry));
  return id;
}

// Fills the index in the order the walk noted, which leaves a folder's tracks right before the
// folder, where near_tracks looks for them. Built entries are moved, while reused ones are copied
// because the previous snapshot must stay as it is. A second call does nothing.
void place_deferred_entries(ScanContext& context) {
  if (!context.defer_entries) return;
  context.index.entries.reserve(context.previous ? context.previous->entries.size() : context.placed.size());
  for (const ScanContext::Placed& p : context.placed) {
    if (p.built) {
      uint64_t id = p.built->id;
      context.index.entries.emplace(id, std::move(*p.built));
    } else {
      LibraryEntry& e = context.index.entries.emplace(p.reused->id, *p.reused).first->second;
      clear_title_suffix(e);  // made again by the completion, as for a read track
    }
  }
  context.placed.clear();
  context.placed_ids.clear();
  context.previous_taken.clear();
  context.built.clear();
  // From here on add_library_entry writes straight into the index.
  context.defer_entries = false;
}

// The outer loop runs over the preferred names, so their order decides and not that of the images.
// With no such name the largest image is taken, the first one among equals. Without images the
// extras are not touched, so no box is allocated for them.
void pick_folder_cover(LibraryEntry& folder, const std::vector<ImageFile>& images) {
  for (const char* preferred : kCoverNames) {
    std::u16string want = utf8_to_wide(preferred);
    for (const ImageFile& image : images) {
      if (wide_iequal(utf8_to_wide(file_stem(image.name)), want)) {
        folder.extras.edit().cover_path = platform::join_path(folder.path, image.name);
        folder.extras.edit().cover_extension = file_extension_lower(image.name);
        return;
      }
    }
  }
  const ImageFile* best = nullptr;
  for (const ImageFile& image : images) {
    if (!best || image.size > best->size) best = &image;
  }
  if (best) {
    folder.extras.edit().cover_path = platform::join_path(folder.path, best->name);
    folder.extras.edit().cover_extension = file_extension_lower(best->name);
  }
}

// Returns the folder's id, or 0 when it gets no entry: too deep, unreadable, without a kept track
// at any level, or its id already taken. The caller then leaves it out of its children.
uint64_t scan_folder(ScanContext& context, const std::string& path, const std::string& name,
                     uint64_t parent_id, int depth) {
  if (depth > kMaxWalkDepth) return 0;
  std::vector<std::string> subfolders;
  std::vector<TrackListing> tracks;
  std::vector<ImageFile> images;
  {
    std::vector<platform::DirectoryItem> items;
    if (!platform::list_directory(path, items)) return 0;
    LibraryState& state = library_state();
    for (platform::DirectoryItem& item : items) {
      if (item.hidden) continue;
      if (!is_valid_utf8(item.name)) {
        // Ids and texts are UTF-16 based; such a name cannot be served faithfully.
        if (log_enabled()) {
          log_line(kLogWarn, kLogCategory,
                   "skipping a name that is not valid UTF-8 in " + path);
        }
        continue;
      }
      if (item.is_directory) {
        // Links to folders are not followed, so a link back to a parent cannot send the walk round
        // in circles.
        if (!item.is_link) subfolders.push_back(std::move(item.name));
        continue;
      }
      if (item.is_link && !path_inside_folders(platform::join_path(path, item.name), context.music_folders)) {
        if (log_enabled()) {
          log_line(kLogWarn, kLogCategory,
                   "skipping a link that leads out of the library folders: " +
                       platform::join_path(path, item.name));
        }
        continue;
      }
      std::string ext = file_extension_lower(item.name);
      if (audio_type_from_extension(ext) != kAudioNone) {
        tracks.push_back({std::move(item.name), std::move(ext), item.size, item.last_write_time});
      } else if (!image_mime_type(ext).empty()) {
        images.push_back({std::move(item.name), item.size});
      }
      // Files that are neither track nor image are counted too.
      state.files_seen_counter.fetch_add(1, std::memory_order_relaxed);
    }
  }  // the listing is closed before descending

  {
    // The names are widened once here and not again in each comparison. std::move is only a cast,
    // so sub is still whole when utf8_to_wide reads it.
    std::vector<std::pair<std::u16string, std::string>> keyed;
    keyed.reserve(subfolders.size());
    for (std::string& sub : subfolders) keyed.emplace_back(utf8_to_wide(sub), std::move(sub));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
    for (size_t i = 0; i < keyed.size(); ++i) subfolders[i] = std::move(keyed[i].second);
  }

  LibraryEntry folder;
  // The id depends on the path alone, so the children can carry it as parent_id before the folder
  // itself is added.
  folder.id = entry_id(path);
  folder.parent_id = parent_id;
  folder.is_folder = 1;
  folder.path = path;
  folder.name = name;

  // Subfolders go first, so this folder's own tracks end up side by side with no subfolder's
  // entries between them.
  for (const std::string& sub : subfolders) {
    uint64_t child = scan_folder(context, platform::join_path(path, sub), sub, folder.id, depth + 1);
    if (child) folder.children.push_back(child);
  }

  // An unchanged track of a deferring walk is only noted by its previous entry, which
  // also gives the track order what it reads; nothing is built or copied for it. The
  // others are built here.
  struct TrackRef {
    const LibraryEntry* key;  // what the track order reads
    LibraryEntry* built;      // null for an unchanged track
    size_t previous_position;  // of an unchanged track
  };
  std::vector<LibraryEntry> built;  // sized at its first entry and never grown: refs point into it
  std::vector<TrackRef> refs;
  refs.reserve(tracks.size());
  NearTracks near;
  if (context.defer_entries && !tracks.empty()) near_tracks(context, folder.id, near);
  // The folder part is joined once and each name appended to it, reusing one buffer for all the
  // tracks.
  const std::string prefix = platform::join_path(path, "");
  std::string track_path;
  for (TrackListing& t : tracks) {
    track_path.assign(prefix).append(t.name);
    const uint64_t id = entry_id(track_path);
    if (context.defer_entries) {
      size_t position = 0;
      if (const LibraryEntry* old =
              unchanged_track(context, near, id, track_path, t.size, t.last_write_time, position)) {
        refs.push_back({old, nullptr, position});
        continue;
      }
    }
    if (built.empty()) built.reserve(tracks.size());
    LibraryEntry& e = built.emplace_back();
    e.path = track_path;
    e.id = id;
    e.parent_id = folder.id;
    e.is_folder = 0;
    e.name = file_stem(t.name);
    e.extension = std::move(t.extension);
    e.audio_type = audio_type_from_extension(e.extension);
    e.file_size = t.size;
    e.last_write_time = t.last_write_time;
    read_audio_facts(context, e);
    refs.push_back({&e, &e, 0});
  }
  // One track without a number puts the whole folder in path order: with tracks 1, 2 and 0 the
  // numbers are not used at all.
  bool all_numbered = !refs.empty() && std::all_of(refs.begin(), refs.end(), [](const TrackRef& r) {
    return r.key->tags.track_number != 0;
  });
  std::sort(refs.begin(), refs.end(), [&](const TrackRef& a, const TrackRef& b) {
    return track_less(*a.key, *b.key, all_numbered);
  });
  // The fingerprint is fed before the entry is added, since for a built track r.key and r.built
  // are the same object and adding moves it away. A track then refused for its id is still part of
  // the fingerprint.
  for (const TrackRef& r : refs) {
    feed_fingerprint(context.fingerprint, r.key->id);
    feed_fingerprint(context.fingerprint, r.key->file_size);
    feed_fingerprint(context.fingerprint, r.key->last_write_time);
    uint64_t id = r.built ? add_library_entry(context, std::move(*r.built))
                          : add_reused_entry(context, r.key, r.previous_position);
    if (id) {
      folder.children.push_back(id);
      ++context.index.track_count;
    }
  }

  // A folder with no kept track below it leaves before the fingerprint is fed, so a folder holding
  // just images changes nothing.
  if (folder.children.empty()) return 0;
  pick_folder_cover(folder, images);
  feed_fingerprint(context.fingerprint, folder.id);
  feed_fingerprint_text(context.fingerprint, folder.extras.get().cover_path);
  ++context.index.folder_count;
  return add_library_entry(context, std::move(folder));
}

// A folder shows its own image first, then the embedded picture of the first direct child track
// that has one; subfolders are not searched. A track is judged together with its parent folder.
// The result names the entry the picture belongs to, and is empty when there is none.
CoverArt find_cover_art(const Index& index, const LibraryEntry& entry) {
  if (entry.is_folder) {
    if (!entry.extras.get().cover_path.empty()) return {&entry, entry.extras.get().cover_extension};
    for (uint64_t child : entry.children) {
      const LibraryEntry* c = find_track(index, child);
      if (c && !c->is_folder && c->tags.picture_length != 0) return {c, c->tags.picture_extension};
    }
    return {};
  }
  return find_track_cover_art(entry, find_track(index, entry.parent_id));
}

// The folder's image wins over the picture inside the track. folder may be null, and then the
// track's own picture is all that is tried.
CoverArt find_track_cover_art(const LibraryEntry& track, const LibraryEntry* folder) {
  if (folder && !folder->extras.get().cover_path.empty()) return {folder, folder->extras.get().cover_extension};
  if (track.tags.picture_length != 0) return {&track, track.tags.picture_extension};
  return {};
}

}  // namespace library
