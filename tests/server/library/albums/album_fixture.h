/*
 * Turns short track descriptions into a grouped library index without touching a disk. Each add
 * call makes the folder entries above a track and then the track entry, with all ids drawn from
 * one shared counter. Grouping happens only in build, so tags changed through entry have to be set
 * before that call. The album accessors read what build left in the index.
 */
#pragma once
// An index built from track paths and tags, the way the album check builds it.
#include <string>
#include <vector>

#include "server/library/album_grouping.h"
#include "server/library/developer_checks.h"
#include "server/library/library_index.h"

namespace albumtest {

struct Track {
  std::string path;  // folders separated by '/'
  std::string album;
  uint32_t disc = 0;
  uint32_t track = 0;
  std::vector<std::string> artists = {};
  std::vector<std::string> album_artists = {};
  std::string date = {};
  std::string ext = "flac";
  uint32_t rate = 44100;
  uint16_t bits = 16;
};

class Library {
 public:
  // The chain keeps the address of this object's index, so a Library has to be used where it was
  // made, not copied.
  Library() { chain_.index = &index; }
  library::Index index;

  uint64_t add(const Track& t) {
    library::LibraryEntry e;
    size_t sep = t.path.rfind('/');
    e.id = chain_.next_id++;
    e.parent_id = library::build_folder_chain(chain_, t.path.substr(0, sep));
    e.path = t.path + "." + t.ext;
    e.name = t.path.substr(sep + 1);
    e.extension = t.ext;
    e.audio_type = library::audio_type_from_extension(t.ext);
    e.tags.album = t.album;
    e.tags.disc_number = t.disc;
    e.tags.track_number = t.track;
    e.tags.artists = t.artists;
    e.tags.album_artists = t.album_artists;
    e.tags.date = t.date;
    e.facts.sample_rate = t.rate;
    e.facts.bits_per_sample = t.bits;
    // Read out first, because the entry is moved from in the next statement.
    uint64_t id = e.id;
    index.entries.emplace(id, std::move(e));
    return id;
  }
  library::LibraryEntry& entry(uint64_t id) { return index.entries.at(id); }
  void build() { library::build_library_index(index); }

  // The albums in display order.
  std::vector<const library::Album*> albums() const {
    std::vector<const library::Album*> out;
    for (uint64_t id : index.album_order) out.push_back(&index.albums.at(id));
    return out;
  }
  // Needs at least one album, and with several it gives just the first in the map.
  const library::Album& only_album() const { return index.albums.begin()->second; }

 private:
  library::FolderChain chain_;
};

}  // namespace albumtest
