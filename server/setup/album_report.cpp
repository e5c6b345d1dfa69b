/*
 * Builds the album report as one string from a read-only index. album_report_text takes the
 * current library snapshot, and album_report_of joins the results of two passes over the albums:
 * repeated_titles groups them by title, mixed_folders groups their titles by folder. Both return
 * their section's text and give its count through a reference, because the heading with the count
 * stands above the section.
 */
#include "server/setup/album_report.h"

#include <map>
#include <set>
#include <vector>

#include "server/library/album_labels.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"

namespace {

std::string join(const std::set<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
  return out;
}

// Titles are compared in lower case, so "Blue" and "BLUE" form one group, headed by the spelling
// of its first album in album_order. The map holds pointers into index.albums, so the index must
// not change during the call.
std::string repeated_titles(const library::Index& index, size_t& groups) {
  std::map<std::u16string, std::vector<const library::Album*>> by_title;
  for (uint64_t id : index.album_order) {
    auto it = index.albums.find(id);
    if (it != index.albums.end()) by_title[to_lower_wide(it->second.title)].push_back(&it->second);
  }
  std::string out;
  groups = 0;
  for (const auto& [title, albums] : by_title) {
    if (albums.size() < 2) continue;
    ++groups;
    out += "\"" + albums.front()->title + "\" - " + std::to_string(albums.size()) + " albums\n";
    for (const library::Album* a : albums) {
      std::set<std::string> album_tags, artist_tags;
      for (uint64_t track : a->track_ids) {
        const library::LibraryEntry* e = library::find_track(index, track);
        if (!e) continue;
        album_tags.insert(e->tags.album.empty() ? "(none)" : e->tags.album);
        artist_tags.insert(e->tags.album_artists.empty() || e->tags.album_artists[0].empty() ? "(none)"
                                                                                            : e->tags.album_artists[0]);
      }
      out += "  " + library::album_display_title(*a) + "  |  " + (a->artist.empty() ? "(no artist)" : a->artist) +
             "  |  " + std::to_string(a->track_ids.size()) + " tracks, " + a->format_label + "\n";
      out += "    folder: " + a->folder_path + "\n";
      // Tags are listed only where the album's tracks disagree. A missing tag counts as a value of
      // its own: nine tracks tagged "Blue" and one without a tag give "(none) / Blue".
      if (album_tags.size() > 1 || artist_tags.size() > 1) {
        out += "    album tags: " + join(album_tags, " / ") + "\n";
        out += "    album artist tags: " + join(artist_tags, " / ") + "\n";
      }
    }
    out += "\n";
  }
  return out;
}

// An album counts for the folder of its first track alone, and one without tracks is left out.
// Titles are compared exactly here, unlike in repeated_titles, so albums "Blue" and "BLUE" in one
// folder make it a mixed one.
std::string mixed_folders(const library::Index& index, size_t& folders) {
  std::map<uint64_t, std::set<std::string>> titles_by_folder;
  for (uint64_t id : index.album_order) {
    auto it = index.albums.find(id);
    if (it == index.albums.end() || it->second.track_ids.empty()) continue;
    const library::LibraryEntry* first = library::find_track(index, it->second.track_ids.front());
    if (first) titles_by_folder[first->parent_id].insert(it->second.title);
  }
  std::string out;
  folders = 0;
  for (const auto& [folder_id, titles] : titles_by_folder) {
    if (titles.size() < 2) continue;
    ++folders;
    // The folder is looked up by id with the same call as a track; if it is not found it shows as
    // "?" and still counts.
    const library::LibraryEntry* folder = library::find_track(index, folder_id);
    out += (folder ? folder->path : std::string("?")) + "\n";
    for (const auto& t : titles) out += "    album tag: " + t + "\n";
  }
  return out;
}

}  // namespace

std::string album_report_of(const library::Index& index) {
  std::string out = "Orvane Lumetra Media Server 0.3.5 - album report\n";
  out += std::to_string(index.track_count) + " tracks, " + std::to_string(index.albums.size()) + " albums\n\n";
  out += "An album is the tracks of one folder with the same album title (disc\n"
         "subfolders such as CD1/Disc 2 join their parent folder). The same title\n"
         "and artist in several folders - the same CD ripped more than once - is\n"
         "shown once per folder, with a [label] telling the copies apart.\n\n";
  size_t groups = 0, folders = 0;
  std::string titles = repeated_titles(index, groups);
  out += "== Titles shown more than once: " + std::to_string(groups) + "\n\n" + titles;
  std::string mixed = mixed_folders(index, folders);
  out += "== Folders whose tracks have different album tags (shown as one album per tag): " +
         std::to_string(folders) + "\n\n" + mixed;
  return out;
}

std::string album_report_text() {
  // The local pointer keeps this index alive until the report is finished, even if the library
  // moves on to a newer one meanwhile.
  std::shared_ptr<const library::Index> snapshot = library::library_snapshot();
  return album_report_of(*snapshot);
}
