/*
 * Builds small music libraries in memory, publishes them as the server's current snapshot and
 * turns Browse answers into plain lists that tests can compare. No music file is read: entries are
 * made from made-up paths, and their ids are derived from those paths, so they are the same in
 * every run. Building goes from folders to tracks to albums, since each step needs ids from the
 * one before, and the tag views are built last from the finished index. The browse helper then
 * goes through the same dispatcher as a SOAP request.
 */
#include "tests/server/upnp/cds_browse/cds_fixture.h"

#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/library/tag_views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "shared/xml/xml_text.h"

using library::Album;
using library::Index;
using library::LibraryEntry;

namespace {

// A parent of 0 marks a library folder: it is linked to no parent, and the caller has to add it to
// root_folders. Any other parent must already be in the index, because the subscript below would
// create a blank entry for an unknown id.
uint64_t add_folder(Index& index, const std::string& path, const std::string& name, uint64_t parent) {
  LibraryEntry e;
  e.id = library::path_id(path);
  e.parent_id = parent;
  e.is_folder = 1;
  e.path = path;
  e.name = name;
  index.entries[e.id] = e;
  if (parent) index.entries[parent].children.push_back(e.id);
  ++index.folder_count;
  return e.id;
}

// Passing false for facts leaves the audio facts at their defaults, which gives the tests a track
// whose technical data is not known.
uint64_t add_track(Index& index, uint64_t folder, const std::string& file, const library::TrackTags& tags,
                   bool facts = true) {
  LibraryEntry e;
  // The reference is used before the new entry is inserted and not after, so it does not matter
  // whether the insertion moves entries.
  const LibraryEntry& dir = index.entries[folder];
  e.path = dir.path + "/" + file;
  e.id = library::path_id(e.path);
  e.parent_id = folder;
  // The file name needs a dot: "01 Song.flac" splits into "01 Song" and "flac", but without one
  // both name and extension would be the whole text.
  e.name = file.substr(0, file.rfind('.'));
  e.extension = file.substr(file.rfind('.') + 1);
  e.audio_type = library::audio_type_from_extension(e.extension);
  // Gives each track of an index its own size: 1000, 1001 and so on.
  e.file_size = 1000 + index.track_count;
  if (facts) e.facts = {44100, 16, 2, 205.12, 176400, ""};
  e.tags = tags;
  index.entries[e.id] = e;
  index.entries[folder].children.push_back(e.id);
  ++index.track_count;
  return e.id;
}

uint64_t add_album(Index& index, const std::string& title, const std::string& artist, const std::string& year,
                   const std::vector<uint64_t>& tracks, const std::string& folder) {
  Album a;
  a.title = title;
  a.artist = artist;
  a.year = year;
  a.track_ids = tracks;
  a.folder_path = folder;
  // The suffix keeps the album's id apart from that of its folder, which is hashed from the bare
  // path. It also means one album per folder, as a second would overwrite the first and be listed
  // twice in album_order.
  const uint64_t id = library::path_id(folder + "|album");
  index.albums[id] = a;
  // Tests that list all albums expect them in the order they were added here.
  index.album_order.push_back(id);
  return id;
}

library::TrackTags tags(const std::string& title, std::vector<std::string> artists, const std::string& album,
                        uint32_t number) {
  library::TrackTags t;
  t.title = title;
  t.artists = std::move(artists);
  t.album = album;
  t.track_number = number;
  return t;
}

}  // namespace

CdsLibrary make_cds_library(bool two_roots) {
  CdsLibrary lib;
  lib.index = std::make_shared<Index>();
  Index& index = *lib.index;
  lib.music = add_folder(index, "/music", "music", 0);
  index.root_folders.push_back(lib.music);
  lib.abbey = add_folder(index, "/music/Abbey", "Abbey", lib.music);
  lib.various = add_folder(index, "/music/Various", "Various", lib.music);
  lib.bach = add_folder(index, "/music/Bach", "Bach", lib.music);
  // Of the three album folders, this one alone has a cover file.
  index.entries[lib.abbey].extras.edit().cover_path = "/music/Abbey/cover.jpg";
  index.entries[lib.abbey].extras.edit().cover_extension = "jpg";

  for (uint32_t n = 1; n <= 3; ++n) {
    library::TrackTags t = tags("Song " + std::to_string(n), {"The Lanterns"}, "Amber Road", n);
    t.genres = {"Rock"};
    t.date = "1969-09-26";
    lib.abbeyTracks.push_back(add_track(index, lib.abbey, "0" + std::to_string(n) + " Song.flac", t));
  }
  // The title holds characters that XML must escape, and the next track's title and artist go
  // beyond ASCII.
  library::TrackTags rock = tags("Rock & Roll <Live>", {"Glovebox"}, "Mixed", 1);
  rock.genres = {"Rock", "Live"};
  rock.date = "2001";
  library::TrackTags ete = tags("Été", {"Élodie"}, "Mixed", 2);
  ete.picture_length = 10;
  ete.picture_extension = "png";
  // The elements of a braced list are evaluated from left to right, so the first track is also the
  // first child of the folder. The second has no audio facts.
  lib.variousTracks = {add_track(index, lib.various, "01.flac", rock),
                       add_track(index, lib.various, "02.mp3", ete, false)};
  library::TrackTags mass = tags("Kyrie", {"Karajan"}, "Mass", 1);
  mass.composers = {"J. S. Bach"};
  mass.more.edit().conductors = {"Karajan"};
  mass.more.edit().work = "Mass in B minor";
  // Starts as a copy and so keeps the composer and the work, then loses its conductor. The album
  // seen through the conductor therefore holds one track, while the album itself holds two.
  library::TrackTags gloria = mass;
  gloria.title = "Gloria";
  gloria.track_number = 2;
  gloria.more.edit().conductors.clear();
  lib.bachTracks = {add_track(index, lib.bach, "01.flac", mass), add_track(index, lib.bach, "02.flac", gloria)};

  lib.abbeyAlbum = add_album(index, "Amber Road", "The Lanterns", "1969", lib.abbeyTracks, "/music/Abbey");
  lib.variousAlbum = add_album(index, "Mixed", "Various Artists", "", lib.variousTracks, "/music/Various");
  lib.bachAlbum = add_album(index, "Mass", "Karajan", "", lib.bachTracks, "/music/Bach");

  if (two_roots) {
    lib.more = add_folder(index, "/more", "more", 0);
    index.root_folders.push_back(lib.more);
    // This track has no tags and belongs to no album, so it is reached through its folder.
    lib.loose = add_track(index, lib.more, "loose.wav", {});
  }
  // Has to follow all the additions, since the views are worked out from the tracks and albums
  // present at this moment.
  library::build_tag_views(index, index.albums, index.album_order, index.views);
  return lib;
}

std::shared_ptr<library::Index> make_big_library(size_t albums, size_t tracks_per_album) {
  auto index = std::make_shared<Index>();
  const uint64_t root = add_folder(*index, "/big", "big", 0);
  index->root_folders.push_back(root);
  for (size_t a = 0; a < albums; ++a) {
    const std::string name = "Album " + std::to_string(a);
    const uint64_t folder = add_folder(*index, "/big/" + name, name, root);
    std::vector<uint64_t> tracks;
    for (size_t t = 0; t < tracks_per_album; ++t) {
      // Artists repeat after 97 albums and genres after 13, so album 97 shares "Artist 0" with
      // album 0. A large library thus has names with more than one album.
      library::TrackTags tg = tags("Title " + std::to_string(a) + "-" + std::to_string(t),
                                   {"Artist " + std::to_string(a % 97)}, name, static_cast<uint32_t>(t + 1));
      tg.genres = {"Genre " + std::to_string(a % 13)};
      tracks.push_back(add_track(*index, folder, std::to_string(t) + ".flac", tg));
    }
    add_album(*index, name, "Artist " + std::to_string(a % 97), "2000", tracks, "/big/" + name);
  }
  library::build_tag_views(*index, index->albums, index->album_order, index->views);
  return index;
}

void publish_cds_library(const std::shared_ptr<library::Index>& index) {
  library::publish_snapshot(index);
  // Sets the switches along with the snapshot, so that a change made by an earlier test does not
  // carry over. The expected root list of seven entries depends on these values.
  set_local_files(false);
  set_tag_views(true);
  set_optional_tags({"composer"});
}

CdsAnswer parse_answer(const SoapOutArgs& out) {
  CdsAnswer a;
  for (const SoapOutArg& arg : out) {
    if (arg.name == "Result") a.result = arg.value;
    if (arg.name == "NumberReturned") a.returned = std::stoull(arg.value);
    if (arg.name == "TotalMatches") a.total = std::stoull(arg.value);
  }
  size_t pos = 0;
  // The leading blank keeps the search to whole id attributes. The offsets 5 and 10 are the
  // lengths of the two texts searched for: from id="F1" parentID="F" come "F1" and "F". The parent
  // is looked for after the id, so parentID has to follow id in the same element, or the lists
  // would no longer match up.
  while ((pos = a.result.find(" id=\"", pos)) != std::string::npos) {
    const size_t end = a.result.find('"', pos + 5);
    a.ids.push_back(a.result.substr(pos + 5, end - pos - 5));
    const size_t p = a.result.find("parentID=\"", end);
    a.parents.push_back(a.result.substr(p + 10, a.result.find('"', p + 10) - p - 10));
    // Goes on from the closing quote of the id, so the same attribute is not found again.
    pos = end;
  }
  return a;
}

CdsAnswer browse(const std::string& id, const std::string& flag, uint32_t start, uint32_t count) {
  // The numbers travel as text, as they would in a SOAP request, so the server's own parsing is
  // part of each test. A fault leaves this function as an exception, and the caller has to catch
  // it.
  const SoapArgMap args{{"ObjectID", id},
                        {"BrowseFlag", flag},
                        {"StartingIndex", std::to_string(start)},
                        {"RequestedCount", std::to_string(count)}};
  return parse_answer(content_directory_dispatch("Browse", args, kCdsContext));
}
