// What the filled-in tags cost a start from the cache: a library of tagged albums and
// untagged ones, loaded from library.cache without and then with the filled-in tags of the
// untagged albums laid over it, in alternating rounds.
//   bench_enrich_overlay [tracks (100000)] [filled albums (5000)] [rounds (5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/enrich/enrich_state.h"
#include "server/enrich/filled_tags.h"
#include "server/library/library_cache.h"
#include "server/library/library_ids.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"

namespace {

// Builds an index in memory, writes it as a cache file in a temporary directory and times repeated
// loads of that file. Before each load the enrich state gets either an empty map or the one
// collected while the index was made, so both kinds of load read the same bytes. Every round ends
// with the filled-in load, and the later count of marked tracks and the timing of the overlay step
// use what that load leaves behind. The median times of the two kinds give the printed cost.
constexpr int kPerAlbum = 10;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes a copy, so the caller's rounds keep their order. An even count gives the upper of the two
// middle values: of four, the third smallest. The list must not be empty, which the minimum of one
// round ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The name is what follows the last slash; without a slash, npos + 1 wraps to 0 and the whole path
// becomes the name. Children are left for the caller to add.
library::LibraryEntry folder_entry(const std::string& path, uint64_t parent) {
  library::LibraryEntry f;
  f.id = library::path_id(path);
  f.parent_id = parent;
  f.is_folder = 1;
  f.path = path;
  f.name = path.substr(path.rfind('/') + 1);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long tracks = argc > 1 ? std::atol(argv[1]) : 100000;
  // Text that is not a number reads as 0 and falls back to the default too. Fewer than ten tracks
  // would give no album at all.
  if (tracks < kPerAlbum) tracks = 100000;
  const long albums = tracks / kPerAlbum;
  long filled_albums = argc > 2 ? std::atol(argv[2]) : 5000;
  filled_albums = std::clamp(filled_albums, 0L, albums);
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (rounds < 1) rounds = 5;
  char tmpl[] = "/tmp/enrich-bench-XXXXXX";
  // mkdtemp writes the chosen name into tmpl itself, so root may be copied from it only
  // afterwards.
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string cache = root + "/library.cache";

  // The index as a scan leaves it, written as the cache; its untagged albums spread evenly.
  library::Index index;
  const std::string music = root + "/music";
  library::LibraryEntry top = folder_entry(music, 0);
  enrich::PathMap filled;
  // By default 10000 / 5000 = 2, so every second album is untagged.
  const long every = filled_albums ? albums / filled_albums : 0;
  for (long a = 0; a < albums; ++a) {
    // A zero step stops the test before the modulo could divide by it. The last condition cuts the
    // surplus of an uneven division: 3 of 10 albums gives step 3, takes albums 0, 3 and 6, and
    // leaves out 9.
    const bool untagged = every && a % every == 0 && a / every < filled_albums;
    library::LibraryEntry folder =
        folder_entry(music + "/Artist " + std::to_string(a / 5) + " - Album " + std::to_string(a), top.id);
    for (int t = 1; t <= kPerAlbum; ++t) {
      library::LibraryEntry e;
      e.path = folder.path + "/" + std::to_string(t) + " - Track.flac";
      e.id = library::path_id(e.path);
      e.parent_id = folder.id;
      e.name = std::to_string(t) + " - Track";
      e.extension = "flac";
      e.audio_type = library::kAudioFlac;
      e.file_size = 30000000;
      e.last_write_time = 133000000000000000ULL;
      e.facts = {44100, 16, 2, 240.0 + t, 176400, ""};
      enrich::FilledTags tags;
      tags.title = "Track " + std::to_string(t) + " of " + std::to_string(a);
      tags.album = "Album " + std::to_string(a);
      tags.artists = {"Artist " + std::to_string(a / 5)};
      tags.albumArtists = tags.artists;
      tags.date = "2001";
      tags.track = static_cast<uint32_t>(t);
      // The same values go either into the map, keyed by the lowered path, or into the entry, so
      // an untagged track reaches the cache with empty tags.
      if (untagged) {
        filled[to_lower_wide(e.path)] = tags;
      } else {
        e.tags.title = tags.title;
        e.tags.album = tags.album;
        e.tags.artists = tags.artists;
        e.tags.album_artists = tags.albumArtists;
        e.tags.date = tags.date;
        e.tags.track_number = tags.track;
      }
      folder.children.push_back(e.id);
      index.entries[e.id] = std::move(e);
      ++index.track_count;
    }
    top.children.push_back(folder.id);
    index.entries[folder.id] = std::move(folder);
    ++index.folder_count;
  }
  // The top folder is stored last because the loop above still adds children to it; its id is read
  // before the move.
  index.root_folders = {top.id};
  index.entries[top.id] = std::move(top);
  ++index.folder_count;
  if (!library::write_library_cache(cache, index, 1, 1)) {
    std::fprintf(stderr, "could not write %s\n", cache.c_str());
    return 1;
  }
  std::printf("library: %ld tracks in %ld albums, %ld of them untagged with filled-in tags (%zu tracks); cache %.1f MB\n",
              tracks, albums, filled_albums, filled.size(), std::filesystem::file_size(cache) / 1e6);

  auto load = [&](bool overlay) {
    {
      // The lock ends with this block, before the clock starts, so copying the map is not counted
      // and the load does not run with the mutex held.
      std::lock_guard<std::mutex> lk(enrich::enrich_mutex());
      enrich::enrich_state().filledTags = overlay ? filled : enrich::PathMap{};
    }
    library::publish_snapshot(std::make_shared<const library::Index>());  // as at start-up
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = library::library_load_cache(cache);
    const double s = seconds_since(t0);
    // A failed load becomes -1, which no real time can be, so one failure shows as a negative
    // minimum after the rounds.
    return ok ? s : -1.0;
  };
  std::vector<double> without, with;
  load(false);  // warms the page cache
  for (int r = 0; r < rounds; ++r) {
    without.push_back(load(false));
    with.push_back(load(true));
  }
  if (*std::min_element(without.begin(), without.end()) < 0 || *std::min_element(with.begin(), with.end()) < 0) {
    std::fprintf(stderr, "a cache load failed\n");
    return 1;
  }
  // Tagged albums carry titles and albums of the same form, so filled_fields has to tell the two
  // kinds apart.
  size_t marked = 0;
  for (const auto& [id, e] : library::library_snapshot()->entries)
    if (!e.is_folder && e.filled_fields && e.tags.album.rfind("Album ", 0) == 0 && !e.tags.title.empty() &&
        e.tags.title.rfind("Track ", 0) == 0 && e.name != e.tags.title)
      ++marked;

  // The overlay step alone, on a copy of the loaded index.
  library::Index copy = *library::library_snapshot();
  auto t0 = std::chrono::steady_clock::now();
  apply_filled_tags(copy);
  const double alone = seconds_since(t0);

  const double base = median(without), over = median(with);
  std::printf("cache load without filled-in tags: %8.3f s (median of %d; best %.3f s)\n", base, rounds,
              *std::min_element(without.begin(), without.end()));
  std::printf("cache load with filled-in tags:    %8.3f s (median of %d; best %.3f s; %zu tracks took them)\n", over,
              rounds, *std::min_element(with.begin(), with.end()), marked);
  // Medians of 0.200 s and 0.210 s print as +5.0 %.
  std::printf("overlay cost: %+.1f %% (reference: at most +10 %%); the overlay step alone %.1f ms\n",
              (over / base - 1.0) * 100.0, alone * 1000.0);

  // Made by mkdtemp above; checked again right before removing.
  if (std::strncmp(root.c_str(), "/tmp/enrich-bench-", 18) == 0) {
    // With an error code, a failed removal does not throw and the results still count.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
