// The album report's text for small libraries built in memory.
#include <gtest/gtest.h>

#include "server/setup/album_report.h"
#include "tests/server/library/albums/album_fixture.h"

namespace {

// Explanation that follows the counts in both reports. It ends with a blank line, so the first
// section heading must come directly after it.
const std::string kHead =
    "An album is the tracks of one folder with the same album title (disc\n"
    "subfolders such as CD1/Disc 2 join their parent folder). The same title\n"
    "and artist in several folders - the same CD ripped more than once - is\n"
    "shown once per folder, with a [label] telling the copies apart.\n\n";

TEST(AlbumReport, EmptyLibrary) {
  library::Index empty;
  // The whole text is compared here: both headings are still printed with a count of 0, and one
  // extra line would fail the test.
  EXPECT_EQ(album_report_of(empty),
            "Orvane Lumetra Media Server 0.3.5 - album report\n0 tracks, 0 albums\n\n" + kHead +
                "== Titles shown more than once: 0\n\n"
                "== Folders whose tracks have different album tags (shown as one album per tag): 0\n\n");
}

TEST(AlbumReport, CopiesAndMixedFolders) {
  albumtest::Library lib;
  // The same rip in two folders, with titles differing in case.
  lib.add({"/m/Rips A/Kind of Blue/01 So What", "Kind of Blue", 0, 1, {"Miles"}, {"Miles"}});
  lib.add({"/m/Rips A/Kind of Blue/02 Freddie", "Kind of Blue", 0, 2, {"Miles"}, {"Miles"}});
  // "Kind Of Blue" must count as the same title as "Kind of Blue", while its own folder keeps it a
  // separate album.
  lib.add({"/m/Rips B/Kind of Blue/01 So What", "Kind Of Blue", 0, 1, {"Miles"}, {"Miles"}});
  // One folder whose tracks carry two album tags, no artist.
  lib.add({"/m/Mixed/01 One", "First", 0, 1});
  lib.add({"/m/Mixed/02 Two", "Second", 0, 2});
  // Grouping gives four albums: one for each Rips folder, plus First and Second, because a folder
  // is split by album tag.
  lib.build();
  lib.index.track_count = 5;  // the scanner counts them, not the grouping
  const std::string report = album_report_of(lib.index);
  // rfind with start position 0 can only match at the very beginning, so a result of 0 means the
  // report starts with this text.
  EXPECT_EQ(report.rfind("Orvane Lumetra Media Server 0.3.5 - album report\n5 tracks, 4 albums\n\n" + kHead, 0), 0u)
      << report;
  EXPECT_NE(report.find("== Titles shown more than once: 1\n\n\"Kind of Blue\" - 2 albums\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  |  Miles  |  2 tracks, FLAC 16/44.1\n    folder: /m/Rips A/Kind of Blue\n"),
            std::string::npos)
      << report;
  // Copies that differ only in the case of the title must not bring up this line.
  EXPECT_EQ(report.find("    album tags: "), std::string::npos);
  EXPECT_NE(report.find("== Folders whose tracks have different album tags (shown as one album per tag): 1\n\n"
                        "/m/Mixed\n    album tag: First\n    album tag: Second\n"),
            std::string::npos)
      << report;
  // 23 is the length of the expected ending: newline, four spaces, "album tag: ", "Second",
  // newline. Nothing may follow it, not even a blank line.
  EXPECT_EQ(report.substr(report.size() - 23), "\n    album tag: Second\n");
}

}  // namespace
