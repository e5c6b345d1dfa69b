#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/library/boxed_value.h"
#include "server/library/id_table.h"

namespace library {

// Stream facts of a track, from its audio header.
struct AudioFacts {
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;  // 1 for DSD streams
  uint16_t channels = 0;
  double duration_seconds = 0;
  uint32_t bytes_per_second = 0;
  std::string codec;  // MP4 only: "ALAC", "AAC" or the sample entry's type

  bool operator==(const AudioFacts&) const = default;
};

// Tags few tracks carry (classical and credits); same conventions as TrackTags.
struct MoreTags {
  std::vector<std::string> conductors;
  std::vector<std::string> orchestras;
  std::vector<std::string> soloists;
  std::vector<std::string> ensembles;
  std::vector<std::string> choirs;
  std::vector<std::string> producers;
  std::vector<std::string> engineers;
  std::vector<std::string> involved_people;
  std::vector<std::string> instruments;
  std::string work;
  std::string movement;
  std::string movement_name;
  std::string disc_subtitle;
  std::string style;
  std::string period;
  std::string record_label;
  std::string publisher;
  std::string recording_date;
  std::string recording_location;

  bool operator==(const MoreTags&) const = default;
};

// Tags of a track. Texts are UTF-8, lists keep the order values were first met,
// numbers are 0 when absent.
struct TrackTags {
  std::string title;
  std::string album;
  std::string date;
  std::vector<std::string> artists;
  std::vector<std::string> album_artists;
  std::vector<std::string> genres;
  std::vector<std::string> composers;
  uint32_t track_number = 0;
  uint32_t disc_number = 0;
  // Where the embedded picture's image bytes lie in the track file; length 0: none.
  uint64_t picture_offset = 0;
  uint32_t picture_length = 0;
  std::string picture_extension;  // "jpg" or "png"
  // The rarer tags, held apart: most tracks have none of them.
  BoxedValue<MoreTags> more;

  bool operator==(const TrackTags&) const = default;
};

// Bits of LibraryEntry::filled_fields: values filled in rather than read from the file.
enum FilledField : uint16_t {
  kFilledTitle = 0x001,
  kFilledAlbum = 0x002,
  kFilledArtists = 0x004,
  kFilledAlbumArtists = 0x008,
  kFilledTrackNumber = 0x010,
  kFilledDate = 0x020,
  kFilledDiscNumber = 0x040,
  kFilledGenres = 0x080,
  kFilledComposers = 0x100,
};

// Audio type codes, from the file's extension.
enum AudioType : uint32_t {
  kAudioNone = 0,
  kAudioWav = 1,
  kAudioFlac = 2,
  kAudioAiff = 3,
  kAudioDsf = 4,
  kAudioDsdiff = 5,
  kAudioMp3 = 6,
  kAudioMp4 = 7,
};

// What few entries carry: a folder's picture, a track's copy label.
struct EntryExtras {
  std::string cover_path;
  std::string cover_extension;
  std::string title_suffix;  // rebuilt on every build, never cached

  bool operator==(const EntryExtras&) const = default;
};

// One folder or track. Paths are native paths in UTF-8.
struct LibraryEntry {
  // What a rescan compares for every track comes first, within one cache line.
  uint64_t id = 0;         // path_id of path; never 0
  uint64_t parent_id = 0;  // 0 for a library folder
  uint64_t file_size = 0;
  uint64_t last_write_time = 0;  // 100-ns units since 1601-01-01 UTC
  uint32_t audio_type = 0;
  uint8_t is_folder = 0;
  std::string path;
  std::string name;       // folder name, or file name without extension
  std::string extension;  // lower case, tracks only
  AudioFacts facts;
  TrackTags tags;
  std::vector<uint64_t> children;  // subfolders in natural order, then tracks in track order
  uint16_t filled_fields = 0;
  // Folder pictures and copy labels: few entries have either.
  BoxedValue<EntryExtras> extras;

  bool operator==(const LibraryEntry&) const = default;
};

// Drops a track's copy label, and the extras' room when nothing else is in it.
inline void clear_title_suffix(LibraryEntry& e) {
  if (!e.extras.held()) return;
  e.extras.edit().title_suffix.clear();
  e.extras.drop_if_empty();
}

struct Album {
  std::string title;
  std::string artist;
  std::string year;
  std::vector<uint64_t> track_ids;  // play order
  std::string folder_path;
  std::string folder_name;
  std::string format_label;
  std::string label;
};

struct ViewEntry {
  std::string name;                // spelling met first
  std::vector<uint64_t> album_ids;  // album order, each once
};

struct ViewBucket {
  std::unordered_map<uint64_t, ViewEntry> entries;  // by name id
  std::vector<uint64_t> order;                      // display order
};

// The tag views, in the order of Index::views.
enum ViewKind : size_t {
  kViewArtists = 0,
  kViewAlbumArtists,
  kViewGenres,
  kViewComposers,
  kViewYears,
  kViewConductors,
  kViewOrchestras,
  kViewSoloists,
  kViewEnsembles,
  kViewChoirs,
  kViewWorks,
  kViewCount
};

// One library snapshot. Never changed once published.
struct Index {
  IdTable<LibraryEntry> entries;  // in the order added: walk order for a scan
  std::unordered_map<uint64_t, Album> albums;
  std::vector<uint64_t> album_order;
  std::array<ViewBucket, kViewCount> views;
  std::vector<uint64_t> root_folders;
  uint64_t track_count = 0;
  uint64_t folder_count = 0;
};

// The entry stored under an id, or null when the id is unknown.
const LibraryEntry* find_track(const Index& index, uint64_t id);

// Audio type code of a lower-case extension without the dot; kAudioNone for others.
uint32_t audio_type_from_extension(const std::string& ext);
// MIME type of a lower-case image extension; empty when it is not an image we serve.
std::string image_mime_type(const std::string& ext);

}  // namespace library
