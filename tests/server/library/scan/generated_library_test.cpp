/*
 * Writes a small music tree to disk, runs one full library_scan and checks the published snapshot
 * from end to end: tags read or filled from names, albums grouped and labelled, views built. The
 * scan leaves its result in the process-wide library state, from which library_snapshot fetches
 * it. The expected rows are matched to album_order by position, so they have to stay in that
 * order.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/library/album_labels.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/tag_views.h"
#include "tests/server/library/scan/scan_fixture.h"

namespace {

using namespace library;
using scantest::MusicTree;
using tagtest::Bytes;

Bytes mp3_bytes(const std::vector<std::pair<std::string, std::string>>& frames) {
  Bytes tag;
  for (const auto& [id, value] : frames) tag += tagtest::id3_frame(3, id, tagtest::text(3, value));
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417-byte frames.
  Bytes frame = Bytes("\xFF\xFB\x90\x64", 4) + Bytes(413, '\0');
  // A frame is 144 * 128000 / 44100 = 417 bytes, rounded down: 4 of header and 413 zeros.
  // Repeating it puts each next header exactly where the one before ends.
  Bytes body;
  for (int i = 0; i < 4; ++i) body += frame;
  return tagtest::id3_tag(3, tag) + body;
}

// A library of the usual shapes, scanned from disk, gives exactly these albums, labels
// and view entries.
TEST(GeneratedLibrary, GroupsIntoTheExpectedAlbums) {
  MusicTree t;
  // Track numbers repeat across the two disc folders, yet the shared album and artist must join
  // all four tracks into one album.
  for (int d = 1; d <= 2; ++d) {
    for (int n = 1; n <= 2; ++n) {
      t.flac("music/Artist One/Double/CD" + std::to_string(d) + "/0" + std::to_string(n) + ".flac",
             {"ALBUM=Double", "ARTIST=Artist One", "TRACKNUMBER=" + std::to_string(n), "DATE=2005"});
    }
  }
  // The two tracks differ in artist and name no album artist, which is what turns the album's
  // artist into Various Artists.
  t.flac("music/Compilations/Summer Hits/01.flac", {"ALBUM=Summer Hits", "ARTIST=A", "TRACKNUMBER=1", "GENRE=Pop"});
  t.flac("music/Compilations/Summer Hits/02.flac", {"ALBUM=Summer Hits", "ARTIST=B", "TRACKNUMBER=2", "GENRE=Pop"});
  t.flac("music/Untagged/Some Band - First Album (1999)/01 - Opening.flac");
  t.flac("music/Untagged/Some Band - First Album (1999)/02 - Closing.flac");
  // The same song in two formats must stay two albums, and only these two get the format in their
  // display title.
  t.flac("music/Dup/FLAC/01 Song.flac", {"ALBUM=Same", "ARTIST=Dup", "TITLE=Song", "TRACKNUMBER=1"});
  t.file("music/Dup/MP3/01 Song.mp3", mp3_bytes({{"TALB", "Same"}, {"TPE1", "Dup"}, {"TIT2", "Song"}, {"TRCK", "1"}}));
  for (int n = 1; n <= 2; ++n) {
    t.flac("music/Classical/Fifth/0" + std::to_string(n) + ".flac",
           {"ALBUM=Fifth", "ARTIST=Orchestra X", "COMPOSER=Beethoven", "CONDUCTOR=Karajan", "ORCHESTRA=Orchestra X",
            "WORK=Symphony No. 5", "TRACKNUMBER=" + std::to_string(n), "DATE=1963"});
  }
  // The full scan reads every file, so nothing is taken over from an index that another test left
  // in the shared state.
  library_scan({t.at("music")}, true);
  std::shared_ptr<const Index> ix = library_snapshot();

  struct Want {
    std::string display, artist, year;
    size_t tracks, folders;
  };
  std::vector<Want> want = {
      {"Double", "Artist One", "2005", 4, 2},
      {"Fifth", "Orchestra X", "1963", 2, 1},
      {"First Album", "Some Band", "1999", 2, 1},
      {"Same [FLAC 16/44.1]", "Dup", "", 1, 1},
      {"Same [MP3]", "Dup", "", 1, 1},
      {"Summer Hits", "Various Artists", "", 2, 1},
  };
  // This has to stop the test on a mismatch, because the loop uses the row number to index
  // album_order.
  ASSERT_EQ(ix->album_order.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Album& a = ix->albums.at(ix->album_order[i]);
    SCOPED_TRACE(want[i].display);
    EXPECT_EQ(album_display_title(a), want[i].display);
    EXPECT_EQ(a.artist, want[i].artist);
    EXPECT_EQ(a.year, want[i].year);
    EXPECT_EQ(a.track_ids.size(), want[i].tracks);
    std::set<uint64_t> parents;
    for (uint64_t id : a.track_ids) parents.insert(ix->entries.at(id).parent_id);
    EXPECT_EQ(parents.size(), want[i].folders);
  }
  // The untagged tracks took their titles and numbers from their names.
  const Album& first = ix->albums.at(ix->album_order[2]);
  EXPECT_EQ(ix->entries.at(first.track_ids[0]).tags.title, "Opening");
  EXPECT_EQ(ix->entries.at(first.track_ids[1]).tags.track_number, 2u);

  // Reduces a view to each name with its number of albums; the map sorts by name, so the order of
  // the view itself is not checked.
  auto view = [&](size_t v) {
    std::map<std::string, size_t> out;
    for (uint64_t id : ix->views[v].order) {
      const ViewEntry& e = ix->views[v].entries.at(id);
      out[e.name] = e.album_ids.size();
    }
    return out;
  };
  using M = std::map<std::string, size_t>;
  // Dup has two albums because its formats are kept apart. Summer Hits counts for both A and B,
  // and Various Artists gets no entry.
  EXPECT_EQ(view(kViewArtists), (M{{"A", 1}, {"Artist One", 1}, {"B", 1}, {"Dup", 2}, {"Orchestra X", 1}, {"Some Band", 1}}));
  EXPECT_EQ(view(kViewComposers), (M{{"Beethoven", 1}}));
  EXPECT_EQ(view(kViewConductors), (M{{"Karajan", 1}}));
  EXPECT_EQ(view(kViewOrchestras), (M{{"Orchestra X", 1}}));
  EXPECT_EQ(view(kViewWorks), (M{{"Symphony No. 5", 1}}));
  EXPECT_EQ(view(kViewGenres), (M{{"Pop", 1}}));
  EXPECT_EQ(view(kViewYears), (M{{"1963", 1}, {"1999", 1}, {"2005", 1}}));
}

}  // namespace
