/*
 * Keeps the published library snapshot up to date, from the cache at start and from folder walks
 * afterwards. Requests only set flags in the shared LibraryState and wake one background thread,
 * which runs library_scan. A scan builds its index without holding the lock, then swaps it in
 * under the mutex; if the library changed, it raises the update id, saves the cache and calls the
 * change callback. A fingerprint of what the walk saw decides whether anything changed.
 * library_start sets the callback and cache path before the thread starts.
 */
#include "server/library/library_scanner.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/fs/files.h"
#include "platform/memory/memory.h"
#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "server/base/server_log.h"
#include "server/library/album_grouping.h"
#include "server/library/filled_tag_links.h"
#include "server/library/folder_walk.h"
#include "server/library/music_folders.h"
#include "server/library/library_cache.h"
#include "server/library/library_state.h"
#include "server/library/tags_from_names.h"
#include "shared/log/process_log.h"

namespace library {

namespace {

constexpr const char* kLogCategory = "library";

// A title, album, artist or track number read from the file itself; what was filled in
// from the names or the tracks beside it does not make a track tagged.
bool has_own_tags(const LibraryEntry& e) {
  const TrackTags& t = e.tags;
  const uint16_t f = e.filled_fields;
  // A set bit means the value was filled in. A track with a filled title but its own track number
  // 3 still counts as tagged; a date or genre alone does not count.
  return (!t.title.empty() && !(f & kFilledTitle)) || (!t.album.empty() && !(f & kFilledAlbum)) ||
         (!t.artists.empty() && !(f & kFilledArtists)) || (t.track_number != 0 && !(f & kFilledTrackNumber));
}

// For measuring spans only: the steady clock does not jump when the system time is set, but its
// value is no date.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Asked before a message is put together, so that no text is built for a log that would drop it.
bool info_on() { return log_enabled() && log_info_on(); }

std::string local_time_text() {
  platform::LocalTime t = platform::local_time_now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// The last pass's counts, logged again when a scan finds the library unchanged.
NameFillStats g_last_fill_stats;

// Filling comes first, so the build works on an index whose tags are already complete.
void complete_index(Index& index) {
  g_last_fill_stats = fill_tags_from_names(index);
  log_name_fill_stats(g_last_fill_stats);
  build_library_index(index);
}

// Holds the mutex except while a scan runs. The request flags are copied and cleared before
// unlocking, so a request made during a scan sets them afresh and leads to one more pass, however
// many such requests came in.
[[noreturn]] void library_scanner_thread() {
  // Playback and browsing keep priority over the walk.
  platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
  LibraryState& s = library_state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // The flag is tested before sleeping, so a request made before the thread got here is not
    // lost.
    s.scan_wakeup.wait(lock, [&] { return s.scan_requested; });
    s.scan_requested = false;
    s.scan_running = true;
    // A copy, because request_library_rescan may replace the list while the scan runs unlocked.
    std::vector<std::string> folders = s.folder_list;
    bool full = s.full_requested;
    s.full_requested = false;
    s.running_full = full;
    s.scan_started = steady_ns();
    lock.unlock();
    if (info_on()) {
      std::string n = std::to_string(folders.size());
      log_line(kLogInfo, kLogCategory,
               full ? "full rescan (every file read again) of " + n + " folder(s)"
                    : "scanning " + n + " folder(s)");
    }
    library_scan(folders, full);
    // The replaced snapshot and the walk's own tables are freed by now; without this
    // their pages stay with the process (a start from the cache ended 12 % larger than
    // a first scan).
    platform::return_free_memory();
    lock.lock();
    s.scan_running = false;
    s.running_full = false;
  }
}

}  // namespace

bool library_load_cache(const std::string& cache_path) {
  if (cache_path.empty()) return false;
  // Built in private, so a missing or damaged cache leaves the published snapshot as it was, and
  // the lock is not held while reading and completing.
  auto index = std::make_shared<Index>();
  uint32_t stored_id = 0;
  uint64_t stored_fingerprint = 0;
  if (!read_library_cache(cache_path, *index, stored_id, stored_fingerprint)) return false;
  complete_index(*index);
  if (info_on()) {
    log_line(kLogInfo, kLogCategory,
             "library loaded from the cache: " + std::to_string(index->track_count) + " tracks in " +
                 std::to_string(index->folder_count) + " folders");
  }
  LibraryState& s = library_state();
  std::shared_ptr<const Index> replaced;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(s.mutex);
  replaced = std::move(s.current);
  s.current = std::move(index);
  // Lets the next scan recognise an unchanged library and publish this snapshot again.
  s.last_fingerprint = stored_fingerprint;
  s.fromCache = true;
  // Moves the id past the stored one: with 41 in the file and 5 in memory it becomes 42. An id
  // already higher is kept.
  if (stored_id >= s.system_update_id.load()) s.system_update_id.store(stored_id + 1);
  return true;
}

void library_start(const std::vector<std::string>& folders, const std::string& cache_path,
                   std::function<void()> change_callback, std::function<void()> cache_loaded) {
  LibraryState& s = library_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.change_callback = std::move(change_callback);
    s.cache_path = cache_path;
  }
  // The cache is loaded on the caller's thread before the scanner exists, so the first scan can
  // use it as its previous snapshot. cache_loaded runs without the lock, and only after a
  // successful load.
  if (library_load_cache(cache_path) && cache_loaded) cache_loaded();
  std::thread(library_scanner_thread).detach();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The folders and the request are set under one lock, so the scanner cannot wake to this request
  // with an old folder list.
  s.folder_list = folders;
  s.scan_requested = true;
  s.scan_wakeup.notify_all();
}

void library_scan(const std::vector<std::string>& folders, bool full) {
  LibraryState& s = library_state();
  int64_t start = steady_ns();
  s.files_seen_counter.store(0);

  ScanContext context;
  // A full scan leaves previous null, so there is nothing to reuse. Otherwise the shared pointer
  // keeps the old snapshot alive through the walk, even if another is published meanwhile.
  if (!full) {
    std::lock_guard<std::mutex> lock(s.mutex);
    context.previous = s.current;
  }
  // A first scan has nothing to keep; its entries go straight into the index.
  context.defer_entries = context.previous && !context.previous->entries.empty();
  if (context.defer_entries) {
    // Sized once: a table that grows as the walk goes doubles and rehashes all the way.
    context.placed.reserve(context.previous->entries.size());
  }
  std::vector<std::string> problems;
  {
    std::vector<std::string> paths;
    for (const std::string& setting : folders) paths.push_back(library_folder_path(setting));
    context.music_folders = real_folder_paths(paths);
  }
  for (const std::string& setting : folders) {
    std::string path = library_folder_path(setting);
    // A missing folder becomes a reported problem and the remaining folders are still scanned.
    if (!path.empty() && platform::is_directory(path)) {
      uint64_t id = scan_folder(context, path, path_leaf_name(path), 0, 0);
      if (id) context.index.root_folders.push_back(id);
      else problems.push_back("no music found in " + setting);
    } else {
      problems.push_back("folder not found: " + setting);
      if (log_enabled()) log_line(kLogWarn, kLogCategory, "library folder not found: " + setting);
    }
  }
  // The roots, the tags-from-names setting and the link generation go into the fingerprint too, so
  // a change in one of them counts as a library change even when no file did. Without a generation
  // function, 0 is fed.
  for (uint64_t id : context.index.root_folders) feed_fingerprint(context.fingerprint, id);
  feed_fingerprint_byte(context.fingerprint, tags_from_names_enabled() ? 1 : 0);
  const auto& generation = filled_tag_links().generation;
  feed_fingerprint(context.fingerprint, generation ? generation() : 0);
  // A walk that read nothing and saw exactly what the published snapshot was built from
  // would complete to that same snapshot: publish it again instead of rebuilding it.
  std::shared_ptr<const Index> index;
  if (!full && context.previous && context.files_read == 0) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again under the lock, since the walk ran without it: the snapshot must still be the
    // one this scan compared against.
    if (s.current == context.previous && s.last_fingerprint == context.fingerprint) index = s.current;
  }
  if (!index) place_deferred_entries(context);
  // Released only after the deferred entries are placed. The old snapshot itself lives on while
  // s.current holds it.
  context.previous.reset();
  if (index) {
    log_name_fill_stats(g_last_fill_stats);
  } else {
    // Not const yet, because complete_index still changes it; after the assignment below it is
    // reached only as const.
    auto fresh = std::make_shared<Index>(std::move(context.index));
    complete_index(*fresh);
    index = std::move(fresh);
  }
  // When the old snapshot is published again, this frees the entries the walk put here for
  // nothing.
  context.index = Index{};

  double seconds = static_cast<double>(steady_ns() - start) / 1e9;
  std::string finished = local_time_text();
  if (info_on()) {
    std::string mode = full ? "full rescan: every file read; "
                            : std::to_string(context.files_read) + " read from disk, the rest unchanged; ";
    log_line(kLogInfo, kLogCategory,
             "scan finished: " + std::to_string(index->track_count) + " tracks in " +
                 std::to_string(index->folder_count) + " folders (" +
                 std::to_string(index->albums.size()) + " albums, " +
                 std::to_string(index->views[kViewArtists].entries.size()) + " artists, " +
                 std::to_string(index->views[kViewGenres].entries.size()) + " genres), " + mode +
                 std::to_string(static_cast<uint32_t>(seconds * 1000)) + " ms");
  }

  bool changed;
  std::function<void()> callback;
  std::string cache_path;
  std::shared_ptr<const Index> replaced;  // freed after the lock is released
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A full rescan counts as a change even with an equal fingerprint, because the files were read
    // anew and the walk alone does not prove the tags equal.
    changed = full || context.fingerprint != s.last_fingerprint;
    s.last_fingerprint = context.fingerprint;
    replaced = std::move(s.current);
    s.current = index;
    s.lastScan = finished;
    s.lastScanSec = seconds;
    s.lastScanRead = context.files_read;
    s.lastScanFull = full;
    s.problems = std::move(problems);
    // Copied so it can be called after unlocking; a callback that asks for library_status would
    // otherwise lock the same mutex twice.
    callback = s.change_callback;
    cache_path = s.cache_path;
  }
  // The new scan times and problems are already published, but an unchanged library keeps its
  // update id and cache file, and nobody is called.
  if (!changed) return;
  // fetch_add returns the old value, so 1 is added to get the new one: 7 gives 8. The cache stores
  // that 8, and a later start from it goes on at 9 or above.
  uint32_t update_id = s.system_update_id.fetch_add(1) + 1;
  if (!cache_path.empty()) {
    if (write_library_cache(cache_path, *index, update_id, context.fingerprint)) {
      if (info_on()) log_line(kLogInfo, kLogCategory, "library cache saved: " + cache_path);
    } else if (log_enabled()) {
      // A failed save is only logged; the new snapshot is already in use and the callback still
      // runs.
      log_line(kLogWarn, kLogCategory, "could not save the library cache " + cache_path);
    }
  }
  if (callback) callback();
}

// Scans the folders already set; requests made before the thread wakes merge into one scan.
void request_library_scan() {
  LibraryState& s = library_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scan_requested = true;
  s.scan_wakeup.notify_all();
}

void request_library_rescan(const std::vector<std::string>& folders, bool full) {
  LibraryState& s = library_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder_list = folders;
  // Only ever set here, so a later ordinary request does not cancel a full rescan still waiting.
  if (full) s.full_requested = true;
  s.scan_requested = true;
  s.scan_wakeup.notify_all();
}

void announce_library_change() {
  LibraryState& s = library_state();
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    callback = s.change_callback;
  }
  // Raised before the callback, so whoever it tells already finds the new id. No scan is started
  // and the cache file is not rewritten.
  s.system_update_id.fetch_add(1);
  if (callback) callback();
}

LibraryStatus library_status() {
  LibraryState& s = library_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  LibraryStatus st;
  // A request still waiting counts as scanning, though scanSec stays 0 until the scan starts.
  st.scanning = s.scan_running || s.scan_requested;
  st.full = (s.scan_running && s.running_full) || (s.scan_requested && s.full_requested);
  st.scanSec = s.scan_running ? static_cast<double>(steady_ns() - s.scan_started) / 1e9 : 0;
  st.lastScanFull = s.lastScanFull;
  st.filesSeen = s.files_seen_counter.load();
  const Index& index = *s.current;
  st.tracks = index.track_count;
  st.folders = index.folder_count;
  st.albums = index.albums.size();
  st.artists = index.views[kViewArtists].entries.size();
  // Goes through all entries under the lock, so each call costs time in step with the library's
  // size and holds up publishing for that long.
  for (const auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    const TrackTags& t = e.tags;
    if (has_own_tags(e)) ++st.tagged;
    if (t.picture_length != 0) ++st.embeddedArt;
  }
  st.lastScan = s.lastScan;
  st.lastScanSec = s.lastScanSec;
  st.lastScanRead = s.lastScanRead;
  st.fromCache = s.fromCache;
  st.updateId = s.system_update_id.load();
  st.problems = s.problems;
  return st;
}

}  // namespace library
