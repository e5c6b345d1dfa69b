/*
 * Checks what can be read from file and folder names when tags are missing: artist, album, disc,
 * track, title and year. The first tests pass plain strings to the parsing functions and their
 * helpers. The fixture at the end adds a small folder tree, because a folder's artist may come
 * from its parent and a disc folder takes its names from the folder above.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "server/library/name_parsing.h"
#include "server/library/text_convert.h"

namespace {

using namespace library;

// A file name and the parts expected from it; 0 and the empty text mean that the name does not
// give that part.
struct FileCase {
  const char* name;
  const char* artist;
  const char* album;
  uint32_t disc;
  uint32_t track;
  const char* title;
};

TEST(TrackFileName, PartsOfCommonNames) {
  // "1-05" reads as disc 1, track 5, but "12-3 Title" as track 12 with the title "3 Title". A last
  // part that is a format word, such as 24-96 or FLAC, is dropped. Without a number nothing is
  // split off, so "Artist - Title" stays whole as the title.
  const FileCase cases[] = {
      {"01 - Title", "", "", 0, 1, "Title"},
      {"Artist - Album - 03 - Title", "Artist", "Album", 0, 3, "Title"},
      {"Artist - 1-05 - Title", "Artist", "", 1, 5, "Title"},
      {"1-02 Title", "", "", 1, 2, "Title"},
      {"02. Title", "", "", 0, 2, "Title"},
      {"01_Some_Song", "", "", 0, 1, "Some Song"},
      {"Artist - 07 - Title - 24-96", "Artist", "", 0, 7, "Title"},
      {"Title - FLAC", "", "", 0, 0, "Title"},
      // The first numeric part wins; an artist is only taken before a number.
      {"01 - 02 - Title", "", "", 0, 1, "02 - Title"},
      {"Artist - Title", "", "", 0, 0, "Artist - Title"},
      // Four digits are no track number; a numeric last part is no split point.
      {"2001 - Title", "", "", 0, 0, "2001 - Title"},
      {"12-3 Title", "", "", 0, 12, "3 Title"},
      {"Artist - 7", "", "", 0, 0, "Artist - 7"},
      {"My_Song", "", "", 0, 0, "My Song"},
      {"", "", "", 0, 0, ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrackNameParts p = parse_track_file_name(c.name);
    EXPECT_EQ(p.artist, c.artist);
    EXPECT_EQ(p.album, c.album);
    EXPECT_EQ(p.disc_number, c.disc);
    EXPECT_EQ(p.track_number, c.track);
    EXPECT_EQ(p.title, c.title);
  }
}

TEST(TrackFileName, FormatWordsAndNoiseBrackets) {
  for (const char16_t* yes : {u"FLAC", u"24-96", u"24/192", u"dsd128", u"DSD 64", u"44.1 kHz", u"mqa", u"cd",
                              u"[flac]", u"24 bit", u"hi-res audio"}) {
    EXPECT_TRUE(is_format_word(yes)) << wide_to_utf8(yes);
  }
  // The whole text has to match a known form: 2496 lacks its separator, "flac 24" has a word too
  // many, and a bare 320 could be anything.
  for (const char16_t* no : {u"2496", u"1999", u"flac 24", u"320", u"Live"}) {
    EXPECT_FALSE(is_format_word(no)) << wide_to_utf8(no);
  }
  // Brackets go when they hold a format word or a remaster note. An edition or a year is kept
  // because it tells albums apart, and so is 24bit-96kHz, which is not one of the known forms.
  struct {
    const char16_t* in;
    const char16_t* out;
  } strip[] = {
      {u"Album (24-96) [FLAC]", u"Album"},
      {u"Album (Remastered 2011)", u"Album"},
      {u"Album (Deluxe Edition)", u"Album (Deluxe Edition)"},
      {u"Album [24bit-96kHz]", u"Album [24bit-96kHz]"},
      {u"Album (1999)", u"Album (1999)"},
      {u"Album (1999) [FLAC]", u"Album (1999)"},
  };
  for (const auto& c : strip) EXPECT_EQ(strip_noise_brackets(c.in), c.out) << wide_to_utf8(c.in);
}

TEST(TrackFileName, PartSplittingAndJoining) {
  // Even an empty name gives one part, so the result has a first element here too.
  EXPECT_EQ(split_name_parts(u""), std::vector<std::u16string>{u""});
  // A separator at the end leaves an empty last part instead of vanishing.
  EXPECT_EQ(split_name_parts(u"A - B - "), (std::vector<std::u16string>{u"A", u"B", u""}));
  // The empty part is skipped along with its separator, and a last argument beyond the two parts
  // is accepted.
  EXPECT_EQ(join_name_parts({u"", u"B"}, 0, 9), u"B");
  EXPECT_EQ(join_name_parts({u"A", u"B", u"C"}, 1, 3), u"B - C");
  // Underscores become spaces only in a name without real spaces, so the next one keeps its
  // underscore.
  EXPECT_EQ(trim_name_punct(u"_a_b_"), u"a b");
  EXPECT_EQ(trim_name_punct(u"a_b c"), u"a_b c");
}

TEST(AlbumFolderName, YearForms) {
  struct {
    const char16_t* in;
    const char16_t* album;
    const char16_t* year;
  } cases[] = {
      {u"Album (1999) Remaster", u"Album Remaster", u"1999"},
      {u"1999 - Album", u"Album", u"1999"},
      {u"Album - 1999", u"Album", u"1999"},
      {u"Album", u"Album", u"keep"},
  };
  for (const auto& c : cases) {
    // A marker value: the year is written only when the name has one, so "Album" must leave it as
    // it was.
    std::u16string year = u"keep";
    EXPECT_EQ(parse_album_folder_name(c.in, year), c.album) << wide_to_utf8(c.in);
    EXPECT_EQ(year, c.year);
  }
}

// A small tree: Music (library folder) / Parent / <name>, Music / Various / Hits.
class FolderNames : public ::testing::Test {
 protected:
  Index index;
  // The ids of the library folders, here just Music, at which the search for an artist stops.
  std::unordered_set<uint64_t> roots{1};
  // Sets the parent id but no child lists, as names are looked up from a folder towards its
  // parents. An id used before is overwritten.
  void add(uint64_t id, uint64_t parent, const char* name) {
    LibraryEntry e;
    e.id = id;
    e.parent_id = parent;
    e.is_folder = 1;
    e.name = name;
    index.entries[id] = e;
  }
  // Runs before each test on a new fixture, so folders added by one test are not seen by another.
  void SetUp() override {
    add(1, 0, "Music");
    add(2, 1, "Parent");
    add(3, 1, "Various");
  }
  FolderNameTags split(uint64_t parent, const char* name) {
    // Id 10 is used again for each name, so every case replaces the folder of the one before.
    add(10, parent, name);
    return split_artist_album(index, index.entries[10], roots);
  }
};

TEST_F(FolderNames, AlbumArtistAndYear) {
  // An artist in the folder's own name comes before the parent's name. A number is not taken for
  // an artist, so "01 - Album" falls back to Parent. A year between artist and album is lifted out
  // of the name.
  struct {
    uint64_t parent;
    const char* name;
    const char* album;
    const char* artist;
    const char* year;
  } cases[] = {
      {2, "Artist - Album [FLAC 24-96]", "Album", "Artist", ""},
      {2, "Album (1999) Remaster", "Album Remaster", "Parent", "1999"},
      {2, "Artist - 2003 - Album", "Album", "Artist", "2003"},
      {2, "01 - Album", "Album", "Parent", ""},
      {3, "Hits", "Hits", "Various", ""},
      // Directly below the library folder there is no artist folder.
      {1, "Various Artists - Hits", "Hits", "Various Artists", ""},
      {1, "Plain", "Plain", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderNameTags t = split(c.parent, c.name);
    EXPECT_EQ(t.album, c.album);
    EXPECT_EQ(t.artist, c.artist);
    EXPECT_EQ(t.year, c.year);
  }
}

TEST_F(FolderNames, DiscFolderStandsForItsParent) {
  add(20, 2, "Artist - Album (2001)");
  add(21, 20, "CD1");
  add(22, 2, "Album CD2");
  // "CD1" holds nothing but the marker, so album, artist and year all come from folder 20 above
  // it.
  FolderNameTags cd1 = split_artist_album(index, index.entries[21], roots);
  // A trailing bracketed year gives the year.
  EXPECT_EQ(cd1.album, "Album");
  EXPECT_EQ(cd1.year, "2001");
  EXPECT_EQ(cd1.artist, "Artist");
  // This name has words besides the marker, so it stands for itself and its parent gives the
  // artist.
  FolderNameTags named = split_artist_album(index, index.entries[22], roots);
  EXPECT_EQ(named.album, "Album");
  EXPECT_EQ(named.artist, "Parent");
  // A library folder gives nothing.
  FolderNameTags root = split_artist_album(index, index.entries[1], roots);
  EXPECT_EQ(root.album, "");
}

}  // namespace
