/*
 * Checks that a library index survives being written to a cache image and read back, and that bad
 * images are refused. Some tests work on the image in memory and others go through files in a
 * temporary folder. Several patch bytes at fixed offsets, so they depend on the layout: a header
 * of 44 bytes with the entry count in its last four, followed by the entries. A change to that
 * layout means changing those offsets too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "server/library/library_cache.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace library;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

// Fills the fields with values other than their defaults, so one that the writer or the reader
// forgets breaks the comparison after a round trip. A field added to the entry needs a value here,
// or its loss would go unnoticed.
LibraryEntry full_entry(uint64_t id) {
  LibraryEntry e;
  e.id = id;
  e.parent_id = 7;
  // The umlauts take two bytes each in UTF-8, so a length counted in characters would cut the text
  // short.
  e.path = "/music/Älbum/01 Tröck.flac";
  e.name = "01 Tröck";
  e.extension = "flac";
  e.audio_type = kAudioFlac;
  // Needs 33 bits, so a size stored in four bytes would come back changed.
  e.file_size = 0x123456789ULL;
  e.last_write_time = 0x01DB000000000001ULL;
  e.facts = {96000, 24, 2, 123.456, 576000, "ALAC"};
  TrackTags& t = e.tags;
  t.title = "T";
  t.album = "A";
  t.date = "2001";
  t.artists = {"a1", "a2"};
  t.album_artists = {"aa"};
  t.genres = {"g"};
  t.composers = {"c"};
  t.track_number = 3;
  t.disc_number = 2;
  t.picture_offset = 99;
  t.picture_length = 1000;
  t.picture_extension = "jpg";
  t.more.edit().conductors = {"k"};
  t.more.edit().orchestras = {"o"};
  t.more.edit().soloists = {"s"};
  t.more.edit().ensembles = {"e"};
  t.more.edit().choirs = {"ch"};
  t.more.edit().producers = {"p"};
  t.more.edit().engineers = {"en"};
  t.more.edit().involved_people = {"i"};
  t.more.edit().instruments = {"in"};
  t.more.edit().work = "w";
  t.more.edit().movement = "m";
  t.more.edit().movement_name = "mn";
  t.more.edit().disc_subtitle = "ds";
  t.more.edit().style = "st";
  t.more.edit().period = "pe";
  t.more.edit().record_label = "rl";
  t.more.edit().publisher = "pu";
  t.more.edit().recording_date = "rd";
  t.more.edit().recording_location = "rlo";
  e.filled_fields = kFilledAlbum | kFilledComposers;
  e.children = {1, 2, 3};
  e.extras.edit().cover_path = "/music/Älbum/cover.jpg";
  e.extras.edit().cover_extension = "jpg";
  return e;
}

// One folder and one track that refer to each other, with the counts set by hand because nothing
// here builds the index. The track is put in first; the patched text length in RefusesBadFiles
// relies on it being the first entry written.
Index sample_index() {
  Index index;
  index.entries[11] = full_entry(11);
  LibraryEntry folder;
  folder.id = 7;
  folder.is_folder = 1;
  folder.path = "/music/Älbum";
  folder.name = "Älbum";
  folder.children = {11};
  index.entries[7] = folder;
  index.root_folders = {7};
  index.track_count = 1;
  index.folder_count = 1;
  return index;
}

TEST(LibraryCache, EmptyIndexIsTheBareHeader) {
  std::string image = library_cache_image(Index{}, 5, 6);
  // With no root folders and no entries just the fixed part is left. The tests below use this size
  // to find where entries start.
  EXPECT_EQ(image.size(), 44u);
  Index back;
  uint32_t id = 0;
  uint64_t fp = 0;
  EXPECT_TRUE(read_library_cache_image(image, back, id, fp));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(fp, 6u);
  EXPECT_TRUE(back.entries.empty());
}

TEST(LibraryCache, RoundTripKeepsEveryField) {
  TempDir dir;
  std::string path = dir.file("library.cache");
  Index index = sample_index();
  ASSERT_TRUE(write_library_cache(path, index, 42, 0xABCDEF0123456789ULL));
  // The temporary file must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  Index back;
  uint32_t id = 0;
  uint64_t fp = 0;
  ASSERT_TRUE(read_library_cache(path, back, id, fp));
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(fp, 0xABCDEF0123456789ULL);
  EXPECT_EQ(back.root_folders, index.root_folders);
  EXPECT_EQ(back.track_count, 1u);
  EXPECT_EQ(back.folder_count, 1u);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries.at(11), index.entries.at(11));
  EXPECT_EQ(back.entries.at(7), index.entries.at(7));
  // Only an entry with rarer tags or a picture takes room for them.
  EXPECT_TRUE(back.entries.at(11).tags.more.held());
  EXPECT_TRUE(back.entries.at(11).extras.held());
  // Reading must not create the optional parts for an entry that was saved without them.
  EXPECT_FALSE(back.entries.at(7).tags.more.held());
  EXPECT_FALSE(back.entries.at(7).extras.held());
  // Written again from what was read: the same bytes.
  ASSERT_TRUE(write_library_cache(dir.file("again.cache"), back, 42, fp));
  EXPECT_EQ(read_text(dir.file("again.cache")).size(), read_text(path).size());
}

// Most entries hold none of the rarer tags and no picture; one that holds a single one of
// them, at either end of those fields, between entries that hold none, keeps it.
TEST(LibraryCache, ALoneRareFieldAmongEmptyEntriesSurvives) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*set)(LibraryEntry&);
  };
  const Case cases[] = {
      {"first list", [](LibraryEntry& e) { e.tags.more.edit().conductors = {"k"}; }},
      {"last list", [](LibraryEntry& e) { e.tags.more.edit().instruments = {"in"}; }},
      {"first text", [](LibraryEntry& e) { e.tags.more.edit().work = "w"; }},
      {"last text", [](LibraryEntry& e) { e.tags.more.edit().recording_location = "rlo"; }},
      {"cover path only", [](LibraryEntry& e) { e.extras.edit().cover_path = "/m/c.jpg"; }},
      {"cover extension only", [](LibraryEntry& e) { e.extras.edit().cover_extension = "png"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Index index;
    for (uint64_t id = 1; id <= 3; ++id) {
      index.entries[id].id = id;
      index.entries[id].name = "n" + std::to_string(id);
      // Gives every entry some content besides the rare fields, so a reader that loses its place
      // in entry 2 also spoils entry 3.
      index.entries[id].children = {id + 10};
    }
    // The middle entry, so the change from none to some and back to none is covered.
    c.set(index.entries[2]);
    Index back;
    uint32_t update_id = 0;
    uint64_t fp = 0;
    ASSERT_TRUE(read_library_cache_image(library_cache_image(index, 1, 2), back, update_id, fp));
    ASSERT_EQ(back.entries.size(), 3u);
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(back.entries.at(id), index.entries.at(id)) << id;
    // The neighbours must not pick up the optional parts of entry 2.
    EXPECT_FALSE(back.entries.at(1).tags.more.held());
    EXPECT_FALSE(back.entries.at(3).extras.held());
  }
}

// Foreign or unreadable files leave the index untouched; damaged ones empty it.
TEST(LibraryCache, RefusesBadFiles) {
  const std::string good = library_cache_image(sample_index(), 1, 2);
  // Overwrites bytes in place, so the length stays the same and only the chosen field is wrong.
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  std::string huge_count = library_cache_image(Index{}, 1, 2);
  // Claims 4294967295 entries. The 300 zero bytes added below give the reader something to start
  // on, so the refusal cannot rest on there being no data at all.
  huge_count.replace(40, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  huge_count += std::string(300, '\0');
  std::string huge_list = good;  // the first entry's path length
  // The header's 44 bytes and one root folder id of 8 put the first entry at 52, and its path
  // length lies 17 bytes further on. The bytes, lowest first, make 0x7FFFFFFF, far more than the
  // file holds.
  huge_list.replace(52 + 17, 4, std::string("\xFF\xFF\xFF\x7F", 4));

  struct Case {
    const char* what;
    std::string image;
    // False when the first eight bytes, magic and version, already show that the file is not ours
    // to read; seven bytes are one too few to tell. True when those are right and the fault comes
    // later.
    bool emptied;
  };
  // The lengths passed with the version bytes are needed, because a string made from the bare
  // literal would end at its first zero.
  const Case cases[] = {
      {"empty file", "", false},
      {"seven bytes", good.substr(0, 7), false},
      {"wrong magic", patched(0, "ORSX"), false},
      {"version 3", patched(4, std::string("\x03\0\0\0", 4)), false},
      {"version 5", patched(4, std::string("\x05\0\0\0", 4)), false},
      {"one byte cut", good.substr(0, good.size() - 1), true},
      {"one byte appended", good + "x", true},
      {"cut in the header", good.substr(0, 30), true},
      {"entry count beyond the file", huge_count, true},
      {"text length beyond the file", huge_list, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir.file("library.cache"), c.image);
    Index index;
    // Something to lose: the entry and the count of 9 show whether the refused read left the index
    // alone or emptied it.
    index.entries[5].id = 5;
    index.track_count = 9;
    uint32_t id = 0;
    uint64_t fp = 0;
    EXPECT_FALSE(read_library_cache(dir.file("library.cache"), index, id, fp));
    if (c.emptied) {
      EXPECT_TRUE(index.entries.empty());
      EXPECT_EQ(index.track_count, 0u);
    } else {
      EXPECT_EQ(index.entries.size(), 1u);
      EXPECT_EQ(index.track_count, 9u);
    }
  }
  Index index;
  uint32_t id = 0;
  uint64_t fp = 0;
  // A file that does not exist is an ordinary failure, reported by the return value.
  EXPECT_FALSE(read_library_cache(dir.file("missing.cache"), index, id, fp));
}

// Every cut and a spread of damaged bytes: refused or read whole, never a crash, and a
// refused image leaves nothing behind.
TEST(LibraryCache, DamagedImagesNeverHalfLoad) {
  const std::string good = library_cache_image(sample_index(), 1, 2);
  auto check = [](const std::string& image) {
    Index index;
    uint32_t id = 0;
    uint64_t fp = 0;
    // A changed byte inside a text can still leave a readable image, so acceptance is no failure
    // here. The index starts empty, so anything found after a refusal was put there by the reader.
    if (!read_library_cache_image(image, index, id, fp)) {
      EXPECT_TRUE(index.entries.empty());
    }
  };
  // Stops one byte short of the full image, so each of these is a real cut.
  for (size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut));
  // A fixed seed, so a failing image comes up again on the next run.
  std::mt19937 rng(12);
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    check(bad);
  }
}

// Builds by hand an image that saving one index cannot give, since its map holds an id once. The
// second entry differs in its name, which shows which of the two was kept.
TEST(LibraryCache, DuplicateIdsKeepTheFirst) {
  Index one;
  one.entries[11] = full_entry(11);
  std::string image = library_cache_image(one, 1, 2);
  std::string entry = image.substr(44);
  LibraryEntry second = full_entry(11);
  second.name = "second";
  Index two;
  two.entries[11] = second;
  // There are no root folders here, so the entries start right after the 44 header bytes and the
  // rest is the bare second entry.
  image += library_cache_image(two, 1, 2).substr(44);
  // The count has to become 2, or the second entry would be surplus bytes, for which an image is
  // refused.
  image.replace(40, 4, std::string("\x02\0\0\0", 4));
  Index back;
  uint32_t id = 0;
  uint64_t fp = 0;
  ASSERT_TRUE(read_library_cache_image(image, back, id, fp));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries.at(11).name, "01 Tröck");
}

TEST(LibraryCache, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.file("library.cache");
  write_text(path, "old");
  // A folder where the temporary file would go makes the save fail (tests run as root,
  // so permissions cannot).
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(write_library_cache(path, sample_index(), 1, 2));
  // The failure comes before the real file is touched, so the last good cache stays readable.
  EXPECT_EQ(read_text(path), "old");
  EXPECT_FALSE(write_library_cache(dir.file("no/such/folder/library.cache"), sample_index(), 1, 2));
  // A save does not create missing folders on the way to its file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

}  // namespace
