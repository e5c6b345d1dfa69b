// enrich.dat: what survives a save and a load, the older revision, damaged lines, and the
// overlay on a new index.
#include <gtest/gtest.h>

#include "server/enrich/enrich_file.h"
#include "server/enrich/enrich_state.h"
#include "server/enrich/filled_tags.h"
#include "server/library/library_ids.h"
#include "server/library/text_convert.h"
#include "tests/support/temp_dir.h"

using namespace enrich;
using testsupport::read_text;
using testsupport::write_text;

namespace {

void reset() {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  enrich_state() = EnrichState{};
}

TEST(EnrichFile, EscapesRoundTrip) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"},
      {"\\", "\\\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enrich_escape(c.text), c.escaped);
    EXPECT_EQ(enrich_unescape(c.escaped), c.text);
  }
  EXPECT_EQ(enrich_unescape("x\\qy"), "xqy");  // any other escaped character is itself
  EXPECT_EQ(enrich_unescape("end\\"), "end\\");  // a lone backslash at the end stays
}

TEST(EnrichFile, SavesAndLoadsEveryRecord) {
  testsupport::TempDir dir;
  reset();
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    EnrichState& s = enrich_state();
    s.enrichPath = dir.file("enrich.dat");
    s.generation = 7;
    AlbumLookup& a = s.albumLookups["/music/a/01.flac"];
    a.status = kStatusChoose;
    a.note = "tab\there, line\nbreak, back\\slash";
    a.chosen = "lib:/music/b/01.flac";
    a.lengthsOk = true;
    a.genreRefused = true;
    a.candidates.push_back({"mbid-1", "Title", "Artist", "1999", "DE", "Label", "disc id", 12, "4006"});
    a.preview[u"/music/a/01.flac"] = {"One", "Album", "1999", {"A", "B"}, {"AA"}, {"Jazz"}, {}, 1, 1};
    s.albumLookups["/music/q/01.flac"].status = kStatusQueued;  // saved as none
    s.albumLookups["/music/r/01.flac"].status = kStatusBusy;
    s.filledTags[u"/music/a/01.flac"] = {"One", "Album", "", {"Art\x1fist"}, {}, {}, {"Comp"}, 1, 0};
    save_enrich_file();
  }
  const std::string text = read_text(dir.file("enrich.dat"));
  EXPECT_EQ(text.rfind("# Orvane Lumetra Media Server - filled-in tags (do not edit)\nV\t7\nR\t3\nA\t", 0), 0u)
      << text;
  reset();
  load_enrich_file(dir.path.string());
  std::lock_guard<std::mutex> lk(enrich_mutex());
  EnrichState& s = enrich_state();
  EXPECT_EQ(s.generation, 7u);
  ASSERT_EQ(s.albumLookups.size(), 3u);
  const AlbumLookup& a = s.albumLookups["/music/a/01.flac"];
  EXPECT_EQ(a.status, kStatusChoose);
  EXPECT_EQ(a.note, "tab\there, line\nbreak, back\\slash");
  EXPECT_EQ(a.chosen, "lib:/music/b/01.flac");
  EXPECT_TRUE(a.lengthsOk);
  EXPECT_FALSE(a.coverRefused);
  EXPECT_TRUE(a.genreRefused);
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].tracks, 12);
  EXPECT_EQ(a.candidates[0].barcode, "4006");
  ASSERT_EQ(a.preview.size(), 1u);
  EXPECT_EQ(a.preview.begin()->second.artists, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.albumLookups["/music/q/01.flac"].status, kStatusNone);
  EXPECT_EQ(s.albumLookups["/music/r/01.flac"].status, kStatusNone);
  // The list separator inside an artist name splits it on the way back.
  EXPECT_EQ(s.filledTags[u"/music/a/01.flac"].artists, (std::vector<std::string>{"Art", "ist"}));
  EXPECT_EQ(s.filledTags[u"/music/a/01.flac"].composers, (std::vector<std::string>{"Comp"}));
  EXPECT_EQ(s.filledTags[u"/music/a/01.flac"].track, 1u);
}

TEST(EnrichFile, OlderRevisionsAndDamagedLines) {
  testsupport::TempDir dir;
  const std::string path = dir.file("enrich.dat");
  // Revision 2: tracks are kept without placeholder genres, album records are dropped.
  write_text(path,
             "# comment\nV\t4\nR\t2\n"
             "A\t/m/a/1.flac\t3\tnote\t\t0\t0\t0\n"
             "C\t/m/a/1.flac\tid\tt\ta\ty\tc\tl\t9\thow\n"
             "T\t/M/A/1.flac\tTitle\t\t\t\t\tUnknown\x1fJazz\t\t3\t0\n"
             "T\t/m/a/2.flac\tTwo\t\t\t\t\tRock\t\tnot-a-number\t0\r\n"
             "T\t/m/a/1.FLAC\tLater\t\t\t\t\t\t\t0\t0\n"  // the same path in other case: the later wins
             "XX\tlonger letter\n"
             "T\ttoo\tfew\n");
  reset();
  load_enrich_file(dir.path.string());
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    EnrichState& s = enrich_state();
    EXPECT_TRUE(s.albumLookups.empty());
    ASSERT_EQ(s.filledTags.size(), 2u);
    EXPECT_EQ(s.filledTags[u"/m/a/1.flac"].title, "Later");
    EXPECT_EQ(s.filledTags[u"/m/a/2.flac"].genres, (std::vector<std::string>{"Rock"}));
    EXPECT_EQ(s.filledTags[u"/m/a/2.flac"].track, 0u);
    EXPECT_EQ(s.generation, 5u);
  }
  EXPECT_NE(read_text(path).find("\nR\t3\n"), std::string::npos);

  // The first genre a placeholder: all genres go.
  write_text(path, "R\t2\nT\t/m/x.flac\tT\t\t\t\t\tOther\x1fJazz\t\t0\t0\n");
  reset();
  load_enrich_file(dir.path.string());
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    EXPECT_TRUE(enrich_state().filledTags[u"/m/x.flac"].genres.empty());
  }

  // Without track records an old file is left as it is.
  const std::string untouched = "R\t2\nA\t/m/a/1.flac\t3\tnote\t\t0\t0\t0\n";
  write_text(path, untouched);
  reset();
  load_enrich_file(dir.path.string());
  EXPECT_EQ(read_text(path), untouched);

  // A candidate line of ten fields has no barcode; a status past the table shows as none.
  write_text(path, "R\t3\nA\tk\t12\t\t\t0\t0\t0\nC\tk\tid\tt\ta\ty\tc\tl\t9\thow\n");
  reset();
  load_enrich_file(dir.path.string());
  std::lock_guard<std::mutex> lk(enrich_mutex());
  const AlbumLookup& a = enrich_state().albumLookups["k"];
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].barcode, "");
  EXPECT_STREQ(album_status_name(a.status), "none");
}

TEST(EnrichFile, OverlayFillsOnlyEmptyFields) {
  reset();
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    enrich_state().filledTags[u"/music/x/01 track.flac"] = {"Filled title", "Filled album", "2001", {"Filled"},
                                                            {}, {"Jazz"}, {}, 3, 2};
    enrich_state().filledTags[u"/music/x"].title = "A folder's title";
    enrich_state().filledTags[u"/music/gone.flac"].title = "Nobody's title";
  }
  // Ids as the library makes them: from the lower-cased path.
  library::Index index;
  library::LibraryEntry e;
  e.path = "/Music/X/01 Track.flac";  // matched without regard to case
  e.id = library::path_id(e.path);
  e.tags.album = "Own album";
  e.tags.track_number = 9;
  index.entries[e.id] = e;
  library::LibraryEntry folder;
  folder.is_folder = 1;
  folder.path = "/Music/X";
  folder.id = library::path_id(folder.path);
  index.entries[folder.id] = folder;
  apply_filled_tags(index);
  ASSERT_EQ(index.entries.size(), 2u);
  const auto& got = index.entries[e.id];
  EXPECT_EQ(got.tags.title, "Filled title");
  EXPECT_EQ(got.tags.album, "Own album");
  EXPECT_EQ(got.tags.track_number, 9u);
  EXPECT_EQ(got.tags.disc_number, 2u);
  EXPECT_EQ(got.filled_fields, kFilledTitle | kFilledDate | kFilledArtists | kFilledGenres | kFilledDisc);
  EXPECT_TRUE(index.entries[folder.id].tags.title.empty());
  reset();
}

}  // namespace
