#pragma once
#include <cstdint>
#include <memory>
#include <deque>
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// Working state of one scan.
struct ScanContext {
  Index index;
  std::shared_ptr<const Index> previous;  // none on a full rescan
  uint64_t fingerprint = 0x14650fb0739d0383ULL;
  uint64_t files_read = 0;
  // Real paths of the library folders: a link to a file is followed only into these.
  std::vector<std::string> music_folders;
  // Set, with `previous`: entries are kept aside until place_deferred_entries, and an
  // unchanged track is only noted by its entry in `previous`. A rescan that keeps the
  // published snapshot then copies no entry at all.
  bool defer_entries = false;
  struct Placed {
    LibraryEntry* built = nullptr;  // in `built`
    const LibraryEntry* reused = nullptr;  // in `previous`
  };
  std::deque<LibraryEntry> built;
  std::vector<Placed> placed;  // walk order
  IdTable<const LibraryEntry*> placed_ids;  // entries in `built`, by id
  // By position in `previous`: placed already, reused or by a new entry with its id.
  std::vector<bool> previous_taken;
};

// Folders deeper than this below a library folder are not walked.
inline constexpr int kMaxWalkDepth = 64;

// Feeds the scan fingerprint, low byte first.
void feed_fingerprint(uint64_t& fingerprint, uint64_t value);
void feed_fingerprint_byte(uint64_t& fingerprint, uint8_t value);
// Two bytes per UTF-16 code unit of the UTF-8 text.
void feed_fingerprint_text(uint64_t& fingerprint, const std::string& text);

// Walks one folder into the context's index; its id, or 0 when it holds no music or
// was not added.
uint64_t scan_folder(ScanContext& context, const std::string& path, const std::string& name,
                     uint64_t parent_id, int depth);
// Stream facts and tags of a track: taken over from the previous snapshot when the
// track is unchanged, else read from the file.
void read_audio_facts(ScanContext& context, LibraryEntry& entry);
// Moves the entry into the index; 0 (entry dropped) when its id is taken.
uint64_t add_library_entry(ScanContext& context, LibraryEntry&& entry);
// Puts the entries a deferring walk kept aside into its index, in walk order, copying
// the unchanged tracks from `previous`; nothing when the walk did not defer.
void place_deferred_entries(ScanContext& context);

struct ImageFile {
  std::string name;
  uint64_t size = 0;  // from the listing
};
void pick_folder_cover(LibraryEntry& folder, const std::vector<ImageFile>& images);
// Order of the tracks of one folder.
bool track_less(const LibraryEntry& a, const LibraryEntry& b, bool all_numbered);

struct CoverArt {
  const LibraryEntry* holder = nullptr;
  std::string extension;
};
CoverArt find_cover_art(const Index& index, const LibraryEntry& entry);
// The same for a track whose folder's entry (or null) the caller has looked up already.
CoverArt find_track_cover_art(const LibraryEntry& track, const LibraryEntry* folder);

// The native path of a folder setting, without trailing separators.
std::string library_folder_path(const std::string& setting);
// Lower-case extension without the dot; empty for none or a leading dot only.
std::string file_extension_lower(const std::string& file_name);
std::string file_stem(const std::string& file_name);
// The text after the last '/' or '\'; the whole path when nothing follows it.
std::string path_leaf_name(const std::string& path);

}  // namespace library
