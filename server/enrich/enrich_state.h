#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/library/library_index.h"

// What album enrichment stands on: the records of the untagged-albums flow under one
// mutex, the album list built from a library snapshot, the album and match keys, the job
// queue with its one background worker, and the gate that keeps lookups away while music
// is being served.
namespace enrich {

enum AlbumStatus : int {
  kStatusNone = 0,
  kStatusQueued = 1,
  kStatusBusy = 2,
  kStatusChoose = 3,
  kStatusPreview = 4,
  kStatusNotFound = 5,
  kStatusFailed = 6,
  kStatusUsed = 7,
  kStatusWritten = 8,
  kStatusDiscarded = 9,
};
// The status word the page shows; "none" for any value outside 0-9.
const char* album_status_name(int status);

struct ReleaseCandidate {
  std::string id, title, artist, year, country, label, how;
  int32_t tracks = 0;
  std::string barcode;
};

struct FilledTags {
  std::string title, album, date;
  std::vector<std::string> artists, albumArtists, genres, composers;
  uint32_t track = 0;
  uint32_t disc = 0;
  bool operator==(const FilledTags&) const = default;
};

// Paths in the maps are lower-cased UTF-16, ordered by code unit.
using PathMap = std::map<std::u16string, FilledTags>;

struct AlbumLookup {
  int status = kStatusNone;
  std::string note;
  std::vector<ReleaseCandidate> candidates;
  std::string chosen;
  bool lengthsOk = false;
  PathMap preview;
  bool coverRefused = false;
  bool genreRefused = false;
};

// The one instance of the enrichment records; every member under enrich_mutex().
struct EnrichState {
  std::map<std::string, AlbumLookup> albumLookups;  // by album key
  PathMap filledTags;
  uint64_t generation = 0;
  std::string enrichPath;
};
std::mutex& enrich_mutex();
EnrichState& enrich_state();

// Filled-field bits of a library entry.
inline constexpr uint16_t kFilledTitle = 0x1;
inline constexpr uint16_t kFilledAlbum = 0x2;
inline constexpr uint16_t kFilledArtists = 0x4;
inline constexpr uint16_t kFilledAlbumArtists = 0x8;
inline constexpr uint16_t kFilledTrack = 0x10;
inline constexpr uint16_t kFilledDate = 0x20;
inline constexpr uint16_t kFilledDisc = 0x40;
inline constexpr uint16_t kFilledGenres = 0x80;
inline constexpr uint16_t kFilledComposers = 0x100;

struct UntaggedAlbum {
  std::string key;
  library::Album album;
  std::vector<library::LibraryEntry> tracks;  // sorted by disc, track number, name
  std::set<uint64_t> folderIds;
  std::string matchKey;
};

// Lower-cased, every run of characters that are neither letters nor digits one blank,
// none at either end.
std::string normalise_text(const std::string& text);
bool is_placeholder_genre(const std::string& genre);
// True when the track has no tag of its own (the disc number is not looked at).
bool tags_all_filled(const library::LibraryEntry& entry);
std::vector<UntaggedAlbum> untagged_album_list(const library::Index& index);
bool album_folder(const std::string& key, std::string& folder);
// A fresh snapshot (kept alive by the caller while it uses the entries) and the album.
bool album_lookup_tracks(const std::string& key, UntaggedAlbum& album,
                         std::shared_ptr<const library::Index>& snapshot);
std::vector<UntaggedAlbum> tagged_copies(const UntaggedAlbum& album, const std::vector<UntaggedAlbum>& list);

// Sets an album's status and note (creating its record) and saves enrich.dat.
void set_album_status(const std::string& key, int status, const std::string& note);

// Runs jobs one at a time, in order, on one background thread that ends when the queue is
// empty.
void enrich_queue_push(std::function<void()> job);
// Jobs waiting, and whether the worker runs; under the queue mutex.
void enrich_queue_state(size_t& waiting, bool& running);

}  // namespace enrich
