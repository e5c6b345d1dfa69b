/*
 * Checks the texts that tell albums apart on display: the format label of a track, the cleaning of
 * a folder name into a copy label, and the bracketed label added when several albums share a title
 * and artist. The first two are called directly, while the last goes through a whole library
 * build.
 */
#include <gtest/gtest.h>

#include "server/library/album_labels.h"
#include "server/library/text_convert.h"
#include "tests/server/library/albums/album_fixture.h"

namespace {

using albumtest::Library;
using albumtest::Track;
using namespace library;

TEST(FormatLabel, FromExtensionCodecAndStream) {
  // DSD rates are given as multiples of 44100: 2822400 / 44100 = 64 and 5644800 / 44100 = 128.
  // Other rates are in kHz, with a decimal only where needed. If either the rate or the bit depth
  // is 0, the numbers are left out altogether.
  struct {
    const char* ext;
    const char* codec;
    uint32_t rate;
    uint16_t bits;
    const char* label;
  } cases[] = {
      {"flac", "", 96000, 24, "FLAC 24/96"},      {"wav", "", 44100, 16, "WAV 16/44.1"},
      {"flac", "", 176400, 24, "FLAC 24/176.4"},  {"m4a", "ALAC", 192000, 24, "M4A ALAC 24/192"},
      {"dsf", "", 2822400, 1, "DSF DSD64"},       {"dff", "", 5644800, 1, "DFF DSD128"},
      {"flac", "", 44100, 0, "FLAC"},             {"mp3", "", 0, 16, "MP3"},
  };
  for (const auto& c : cases) {
    LibraryEntry e;
    e.extension = c.ext;
    e.facts.codec = c.codec;
    e.facts.sample_rate = c.rate;
    e.facts.bits_per_sample = c.bits;
    EXPECT_EQ(audio_format_label(e), c.label);
  }
}

TEST(CopyLabels, CleaningAFolderName) {
  // The title is matched without regard to case and removed with its dash, and the bracket left
  // open is closed again.
  EXPECT_EQ(clean_copy_label(u"Title - Live [Remaster", u"title", u"band"), u"Live [Remaster]");
  EXPECT_EQ(clean_copy_label(u"Title - Live (Remaster", u"title", u"band"), u"Live (Remaster)");
  // Once artist and title are gone the rest is a single bracketed text, which loses its brackets.
  EXPECT_EQ(clean_copy_label(u"Band - Title (Remaster)", u"title", u"band"), u"Remaster");
  EXPECT_EQ(clean_copy_label(u"Band - Title", u"title", u"band"), u"");
  EXPECT_EQ(clean_copy_label(u"CD1 - Bonus", u"", u""), u"Bonus");
  // Both kinds of slash separate, and the empty part between two of them is dropped.
  EXPECT_EQ(split_path_components("D:\\Music\\\\A/B"),
            (std::vector<std::u16string>{u"D:", u"Music", u"A", u"B"}));
}

struct Copy {
  const char* folder;
  const char* ext;
  uint32_t rate;
  uint16_t bits;
};

// Albums of one title and artist, one track each; their labels in folder-path order.
std::vector<std::string> labels_of(const std::vector<Copy>& copies, const char* artist = "Artist") {
  Library lib;
  for (const Copy& c : copies) {
    // Title, artist and track number are equal for all copies, so only folder and format can tell
    // them apart.
    Track t{std::string(c.folder) + "/01", "Title", 0, 1, {artist}};
    t.ext = c.ext;
    t.rate = c.rate;
    t.bits = c.bits;
    lib.add(t);
  }
  lib.build();
  std::vector<std::string> out;
  for (const Album* a : lib.albums()) out.push_back(album_display_title(*a));
  return out;
}

TEST(CopyLabels, CopiesAreToldApart) {
  struct Case {
    const char* what;
    std::vector<Copy> copies;
    const char* artist;
    std::vector<std::string> titles;
  };
  // A differing format is enough for a label; otherwise the differing folder words are used, even
  // from higher up the path, as with d and e. "Artist - Title" has no words left after cleaning,
  // so it becomes "copy 1" beside "Remaster". A lone album gets no label.
  const Case cases[] = {
      {"formats", {{"/m/X/Title", "flac", 96000, 24}, {"/m/Y/Title", "dsf", 2822400, 1}}, "Artist",
       {"Title [DSF DSD64]", "Title [FLAC 24/96]"}},
      {"folders", {{"/m/Artist - Title", "flac", 44100, 16}, {"/m/Artist - Title (Remaster)", "flac", 44100, 16}},
       "Artist", {"Title [Remaster]", "Title [copy 1]"}},
      {"drives", {{"/mnt/d/Music/Title", "flac", 44100, 16}, {"/mnt/e/Music/Title", "flac", 44100, 16}}, "Artist",
       {"Title [d]", "Title [e]"}},
      {"years", {{"/m/Artist/2002", "flac", 44100, 16}, {"/m/Artist/2001", "flac", 44100, 16}}, "Artist",
       {"Title [2001]", "Title [2002]"}},
      // Various Artists removes no artist words.
      {"various", {{"/m/Various Artists Title", "flac", 44100, 16}, {"/m/Various Artists Title 2", "flac", 44100, 16}},
       "Various Artists", {"Title [Various Artists 2]", "Title [Various Artists]"}},
      {"alone", {{"/m/Title", "flac", 44100, 16}}, "Artist", {"Title"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got = labels_of(c.copies, c.artist);
    // The expected titles are listed in byte order, not display order: a space sorts before a
    // closing bracket, so "Artists 2]" precedes "Artists]".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.titles);
  }
}

}  // namespace
