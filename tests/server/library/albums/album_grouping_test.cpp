/*
 * Checks how tracks become albums, from reading disc markers in folder names up to the finished
 * display order. Most tests add tracks to a fresh library, build it once and compare titles,
 * folders and track ids. Tracks are often added in the wrong order on purpose, so that a right
 * result has to come from the grouping and not from insertion. The last test builds the same
 * entries twice, in opposite orders, and expects equal results.
 */
#include <gtest/gtest.h>

#include "server/library/album_grouping.h"
#include "server/library/text_convert.h"
#include "tests/server/library/albums/album_fixture.h"

namespace {

using albumtest::Library;
using albumtest::Track;
using namespace library;

// Gives a braced list a type, which EXPECT_EQ needs: the macro would split the bare list at its
// commas.
std::vector<uint64_t> ids(std::initializer_list<uint64_t> l) { return l; }

// A result of 0 means no disc marker. CD123 has too many digits, and in GreatestHitsCD1 nothing
// separates the marker from the word before it, so neither counts as a disc.
TEST(DiscMarkers, LeadingAndTrailingForms) {
  struct {
    const char16_t* name;
    int disc;
    const char16_t* rest;
  } cases[] = {
      {u"CD1", 1, u""},           {u"Disc 2", 2, u""},
      {u"disk-3", 3, u""},        {u"CD 1 of 2", 1, u""},
      {u"Disc 1 of 2", 1, u""},   {u"CD1 - Bonus", 1, u"Bonus"},
      {u"Title CD2", 2, u"Title"}, {u"Title - Disc 2", 2, u"Title"},
      {u"Title (Disc 2 of 3)", 2, u"Title"}, {u"Title [CD 2]", 2, u"Title"},
      {u"CD123", 0, u"CD123"},    {u"Discography", 0, u"Discography"},
      {u"GreatestHitsCD1", 0, u"GreatestHitsCD1"}, {u"CD0", 0, u""},
  };
  for (const auto& c : cases) {
    std::u16string rest;
    EXPECT_EQ(disc_folder_match(c.name, &rest), c.disc) << wide_to_utf8(c.name);
    // The rest is compared only when a disc was found, so the empty rest listed for CD0 is not an
    // expectation.
    if (c.disc != 0) {
      EXPECT_EQ(rest, c.rest) << wide_to_utf8(c.name);
    }
  }
  EXPECT_EQ(year_of_date("2019-05-01"), "2019");
  // The year has to lead the date: "May 2019" gives none although it contains four digits.
  EXPECT_EQ(year_of_date("May 2019"), "");
  // Both ends lose punctuation character by character without matching brackets, so the closing
  // bracket after y goes while the one before it stays.
  EXPECT_EQ(trim_label_punct(u" -(x [y]) "), u"x [y");
}

TEST(AlbumGrouping, DiscFoldersJoinTheirAlbumFolder) {
  Library lib;
  // Neither track has a disc tag and both are track 1, so only the folder names CD1 and CD2 can
  // put d1 before d2, which was added first.
  uint64_t d2 = lib.add({"/m/Album/CD2/01", "Album", 0, 1});
  uint64_t d1 = lib.add({"/m/Album/CD1/01", "Album", 0, 1});
  // Untagged tracks in "X (Disc n)" folders: titled from the folder, kept by the folder above.
  uint64_t u2 = lib.add({"/m/Other (Disc 2)/01", ""});
  uint64_t u1 = lib.add({"/m/Other (Disc 1)/01", ""});
  lib.build();
  auto albums = lib.albums();
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0]->title, "Album");
  EXPECT_EQ(albums[0]->folder_path, "/m/Album");
  EXPECT_EQ(albums[0]->track_ids, ids({d1, d2}));
  EXPECT_EQ(albums[1]->title, "Other");
  EXPECT_EQ(albums[1]->folder_path, "/m");
  EXPECT_EQ(albums[1]->track_ids, ids({u1, u2}));
}

TEST(AlbumGrouping, DiscFolderThatIsALibraryFolderStaysItsOwnAlbum) {
  Library lib;
  // Nothing lies above CD1 that the disc could join, so the folder's own name has to serve as the
  // title.
  lib.add({"CD1/01", ""});
  lib.build();
  EXPECT_EQ(lib.only_album().title, "CD1");
  EXPECT_EQ(lib.only_album().folder_path, "CD1");
}

// An untagged part counts as disc 1. So 0 and 2 merge, while 0 and 1, or 0 and 0, clash and stay
// two albums. A part whose own tracks carry different disc numbers is not merged at all, as in the
// last case.
TEST(AlbumGrouping, PartsOfOneReleaseMergeOnlyWithDistinctDiscs) {
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    size_t albums;
  };
  const Case cases[] = {
      {"discs 1 and 2", {{"/m/Best Of/Part A/01", "Best Of", 1, 1}, {"/m/Best Of/Part B/01", "Best Of", 2, 1}}, 1},
      {"a base album and disc 2",
       {{"/m/Best Of/Part A/01", "Best Of", 0, 1}, {"/m/Best Of/Part B/01", "Best Of", 2, 1}}, 1},
      {"no disc numbers", {{"/m/Artist/2001/01", "Live", 0, 1}, {"/m/Artist/2002/01", "Live", 0, 1}}, 2},
      {"both disc 1", {{"/m/X/A/01", "T", 1, 1}, {"/m/X/B/01", "T", 1, 1}}, 2},
      {"a base album and disc 1", {{"/m/X/A/01", "T", 0, 1}, {"/m/X/B/01", "T", 1, 1}}, 2},
      {"mixed disc numbers",
       {{"/m/X/A/01", "T", 1, 1}, {"/m/X/A/02", "T", 0, 2}, {"/m/X/B/01", "T", 2, 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    for (const Track& t : c.tracks) lib.add(t);
    lib.build();
    EXPECT_EQ(lib.index.albums.size(), c.albums);
  }
  // The merged album is the one of the lowest disc, with its tracks first.
  Library lib;
  // Disc 2 goes in first, so taking the folder or the track order from insertion would fail the
  // checks below.
  uint64_t b = lib.add({"/m/Best Of/Part B/01", "Best Of", 2, 1});
  uint64_t a = lib.add({"/m/Best Of/Part A/01", "Best Of", 0, 1});
  lib.build();
  ASSERT_EQ(lib.index.albums.size(), 1u);
  EXPECT_EQ(lib.only_album().folder_path, "/m/Best Of/Part A");
  EXPECT_EQ(lib.only_album().track_ids, ids({a, b}));
}

TEST(AlbumGrouping, TrackOrderArtistAndYear) {
  Library lib;
  // Added in reverse of the expected order. By disc and then track the keys are (1,1) for t1,
  // (1,2) for t2 and (2,1) for t3.
  uint64_t t3 = lib.add({"/m/A/c", "A", 2, 1, {"x"}, {"a"}, "unknown"});
  uint64_t t2 = lib.add({"/m/A/b", "A", 0, 2, {"y"}, {"a"}, "1999"});
  uint64_t t1 = lib.add({"/m/A/a", "A", 1, 1, {"z"}, {"A", "B"}, "2003-01-01"});
  lib.build();
  const Album& album = lib.only_album();
  EXPECT_EQ(album.track_ids, ids({t1, t2, t3}));  // disc 0 counts as 1
  // The spelling "A" of t1, first in track order, is kept over the "a" of the other two.
  EXPECT_EQ(album.artist, "A; B");
  // The earlier year wins even though it is not on the first track, and "unknown" adds no year.
  EXPECT_EQ(album.year, "1999");
  EXPECT_EQ(album.format_label, "FLAC 16/44.1");

  // Without album artists the track artists decide. Solo is on both tracks when case is ignored,
  // so it names the album; One and Two share nobody, which gives Various Artists; no names at all
  // give an empty artist.
  struct {
    std::vector<std::string> a1, a2;
    const char* artist;
  } artists[] = {
      {{"Solo"}, {"solo", "Guest"}, "Solo"},
      {{"One"}, {"Two"}, "Various Artists"},
      {{}, {}, ""},
  };
  for (const auto& c : artists) {
    Library l;
    l.add({"/m/B/1", "B", 0, 1, c.a1});
    l.add({"/m/B/2", "B", 0, 2, c.a2});
    l.build();
    EXPECT_EQ(l.only_album().artist, c.artist);
  }
}

TEST(AlbumGrouping, TitlesDifferingInCaseAreOneAlbumAndEmptyLibraryHasNone) {
  Library lib;
  lib.add({"/m/F/1", "Abc", 0, 1});
  lib.add({"/m/F/2", "ABC", 0, 2});
  lib.build();
  ASSERT_EQ(lib.index.albums.size(), 1u);
  // The title takes the spelling of track 1.
  EXPECT_EQ(lib.only_album().title, "Abc");

  Library empty;
  empty.build();
  EXPECT_TRUE(empty.index.albums.empty());
  EXPECT_TRUE(empty.index.album_order.empty());
  for (const ViewBucket& v : empty.index.views) EXPECT_TRUE(v.entries.empty());
}

// The same entries inserted in another order (a scan against a cache load) give the
// same albums in the same order.
TEST(AlbumGrouping, ResultDoesNotDependOnInsertionOrder) {
  std::vector<Track> tracks;
  for (int a = 0; a < 30; ++a) {
    for (int t = 1; t <= 4; ++t) {
      // 7 and 11 have no common factor, so the 30 values of a give 30 different folder pairs.
      std::string folder = "/m/Artist " + std::to_string(a % 7) + "/Album " + std::to_string(a % 11);
      // Odd albums are split over CD1 and CD2. Tracks 1 and 3 both get number 1 and tracks 2 and 4
      // both get 0, so ties must be broken by something other than insertion order.
      tracks.push_back({folder + (a % 2 ? "/CD" + std::to_string(t % 2 + 1) : "") + "/" + std::to_string(t),
                        t % 3 ? "Same" : "same", 0, static_cast<uint32_t>(t % 2), {"P" + std::to_string(t)}});
    }
  }
  Library forward;
  for (const Track& t : tracks) forward.add(t);
  forward.build();
  // Rebuild the same entries into a map filled in reverse.
  Index reversed;
  std::vector<uint64_t> keys;
  for (const auto& [id, e] : forward.index.entries) keys.push_back(id);
  // The ids are kept, so albums of the two indexes can be looked up by the same key below.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed.entries.emplace(*it, forward.index.entries.at(*it));
  build_library_index(reversed);
  EXPECT_EQ(reversed.album_order, forward.index.album_order);
  for (uint64_t id : forward.index.album_order) {
    EXPECT_EQ(reversed.albums.at(id).title, forward.index.albums.at(id).title);
    EXPECT_EQ(reversed.albums.at(id).track_ids, forward.index.albums.at(id).track_ids);
    EXPECT_EQ(reversed.albums.at(id).label, forward.index.albums.at(id).label);
  }
  for (size_t v = 0; v < kViewCount; ++v) EXPECT_EQ(reversed.views[v].order, forward.index.views[v].order);
}

}  // namespace
