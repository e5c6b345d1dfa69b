/*
 * Builds indexes in memory, runs fill_tags_from_names on them and checks the tags, the
 * filled_fields marks and the statistics. Missing values come from tagged tracks in the same
 * folder, from the file name and from folder names. The marks record what was filled, so that a
 * later pass can clear it and start afresh. The on/off switch is process-wide, so a test that
 * turns it off must turn it on again.
 */
#include <gtest/gtest.h>

#include "server/library/library_ids.h"
#include "server/library/tags_from_names.h"
#include "tests/server/library/albums/album_fixture.h"

namespace {

using albumtest::Library;
using albumtest::Track;
using namespace library;

uint64_t folder_id(const Index& index, const std::string& path) {
  for (const auto& [id, e] : index.entries) {
    if (e.is_folder && e.path == path) return id;
  }
  return 0;
}

TEST(TagsFromNames, MostCommonValueTies) {
  // On a tie the value that first reaches the top count wins: B has two at the third item, A only
  // at the fourth.
  EXPECT_EQ(most_common_value(std::vector<std::string>{"A", "B", "B", "A"}), "B");
  EXPECT_EQ(most_common_value(std::vector<std::string>{"A", "B"}), "A");
  EXPECT_EQ(most_common_value(std::vector<std::string>{}), "");
  using L = std::vector<std::string>;
  // Lists are counted as wholes, so {x, y} wins with two against one for {x}.
  EXPECT_EQ(most_common_value(std::vector<L>{{"x"}, {"x", "y"}, {"x", "y"}}), (L{"x", "y"}));
}

TEST(TagsFromNames, FillsFromTracksBesideFileNamesAndFolders) {
  Library lib;
  std::vector<uint64_t> tagged;
  for (int i = 1; i <= 3; ++i) tagged.push_back(lib.add({"/m/Folder/0" + std::to_string(i), "X", 0, uint32_t(i), {"P"}, {}, "2000"}));
  // Without a title these tracks would lack something and be filled from their own file names.
  for (uint64_t id : tagged) lib.entry(id).tags.title = "t";
  uint64_t loose = lib.add({"/m/Folder/04 - Song", ""});
  uint64_t va = lib.add({"/m/Various Artists - Hits/01 - Song", ""});
  uint64_t nested = lib.add({"/m/Various/Hits/01 - Song", ""});
  uint64_t rooted = lib.add({"/m/05 - Alone", ""});
  uint64_t dated = lib.add({"/m/Artist - Album (1999) Live/Artist - 1-03 - Named", ""});
  // The name of a root folder must not serve as an album, so the track lying directly in /m gets a
  // title but no album.
  lib.index.root_folders = {folder_id(lib.index, "/m")};

  NameFillStats stats = fill_tags_from_names(lib.index);
  const TrackTags& l = lib.entry(loose).tags;
  EXPECT_EQ(l.album, "X");
  EXPECT_EQ(l.artists, std::vector<std::string>{"P"});
  EXPECT_EQ(l.date, "2000");
  EXPECT_EQ(l.title, "Song");
  EXPECT_EQ(l.track_number, 4u);
  EXPECT_EQ(lib.entry(loose).filled_fields,
            kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrackNumber | kFilledDate);
  EXPECT_EQ(lib.entry(tagged[0]).filled_fields, 0);  // nothing missing, not considered

  for (uint64_t id : {va, nested}) {
    EXPECT_EQ(lib.entry(id).tags.album, "Hits");
    EXPECT_EQ(lib.entry(id).tags.album_artists, std::vector<std::string>{"Various Artists"});
    EXPECT_TRUE(lib.entry(id).tags.artists.empty());
  }
  EXPECT_EQ(lib.entry(rooted).tags.album, "");
  EXPECT_EQ(lib.entry(rooted).tags.title, "Alone");
  const LibraryEntry& d = lib.entry(dated);
  // The year is taken out of the folder name and the text on both sides is joined.
  EXPECT_EQ(d.tags.album, "Album Live");
  EXPECT_EQ(d.tags.artists, std::vector<std::string>{"Artist"});  // from the file name
  EXPECT_EQ(d.tags.date, "1999");
  // In the file name, 1-03 reads as disc 1, track 3.
  EXPECT_EQ(d.tags.disc_number, 1u);
  EXPECT_EQ(d.tags.track_number, 3u);

  EXPECT_EQ(stats.filled, 5u);
  EXPECT_EQ(stats.from_tagged, 1u);
  EXPECT_EQ(stats.from_file_name, 5u);
  // One track can draw on several sources, so 1, 5 and 3 add up to more than the five tracks
  // filled.
  EXPECT_EQ(stats.from_folders, 3u);

  // A second pass clears what the first filled and comes to the same result.
  Index again = lib.index;
  NameFillStats second = fill_tags_from_names(again);
  EXPECT_EQ(again.entries, lib.index.entries);
  EXPECT_EQ(second.filled, stats.filled);
}

TEST(TagsFromNames, SwitchOffStillClearsAndMarksFormats) {
  Library lib;
  Track flac{"/m/A/01 Song", "A", 0, 1};
  Track dsf = flac;
  dsf.ext = "dsf";
  dsf.rate = 2822400;
  dsf.bits = 1;
  uint64_t f = lib.add(flac);
  uint64_t d = lib.add(dsf);
  uint64_t u = lib.add({"/m/A/02 Other", ""});
  lib.entry(u).tags.title = "stale";
  lib.entry(u).filled_fields = kFilledTitle;

  set_tags_from_names(false);
  NameFillStats stats = fill_tags_from_names(lib.index);
  // Restored before the checks, so that a failing one cannot leave the switch off for other tests.
  set_tags_from_names(true);
  EXPECT_EQ(stats.filled, 0u);
  EXPECT_EQ(lib.entry(u).tags.title, "");  // the earlier filled value is gone
  EXPECT_EQ(lib.entry(u).tags.album, "");
  EXPECT_EQ(stats.format_titles, 2u);
  EXPECT_EQ(lib.entry(f).extras.get().title_suffix, " [FLAC 16/44.1]");
  // The rate of 2822400 is 64 times 44100, hence DSD64.
  EXPECT_EQ(lib.entry(d).extras.get().title_suffix, " [DSF DSD64]");
}

}  // namespace
