/*
 * Checks what track lookup rests on by calling library functions with fixed inputs. A path is
 * lower-cased and hashed into an id, the id keys the entries of an index, and readers hold shared
 * snapshots while a new index is published. The snapshot test changes state shared by the whole
 * process and expects that nothing was published before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"

namespace {

// The empty path feeds no bytes to the hash, so its id is the offset basis itself. Paths that
// differ only in case share an id, and the umlaut, Greek and Cyrillic ones pin the lower-casing
// beyond ASCII.
TEST(PathIds, KnownValues) {
  // Worked out apart from this code: FNV-1a 64 with the library's offset basis over the
  // UTF-16LE bytes of the lower-cased path.
  const std::pair<const char*, const char*> cases[] = {
      {"", "14650fb0739d0383"},
      {"D:\\Music\\A.flac", "678e31f10ba7378b"},
      {"d:\\music\\a.FLAC", "678e31f10ba7378b"},
      {"/srv/music/Album/01 Track.flac", "ea6da18db455f6ba"},
      {"/SRV/Music/album/01 TRACK.FLAC", "ea6da18db455f6ba"},
      {"/music/\xC3\x84rzte/\xC3\x9c" "ber Alles.mp3", "09fac4414da981ee"},
      {"/music/\xCE\x91\xCE\x92\xCE\x93/\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0.dsf", "cde0ffff94459388"},
      {"/music/\xF0\x9F\x98\x80.m4a", "4e85f32ad82a7a57"},
      {"/music/CAF\xC3\x89", "f4b8f5413f3a67b7"},
  };
  for (const auto& [path, id] : cases) {
    EXPECT_EQ(library::format_id(library::path_id(std::string(path))), id) << path;
    // The UTF-8 and UTF-16 overloads have to agree, or a track stored through one could not be
    // found through the other.
    EXPECT_EQ(library::path_id(utf8_to_wide(path)), library::path_id(std::string(path)));
  }
  EXPECT_EQ(library::format_id(1), "0000000000000001");
}

// A rejected byte costs one U+FFFD, so E0 80 AF gives three, while the cut-off C3 gives one and
// the "a" behind FF is still read.
TEST(TextConvert, MalformedInputBecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00e9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF" "a", u"\uFFFD" "a"},
      {"\xC3", u"\uFFFD"},
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.utf8), c.wide) << c.utf8;
  EXPECT_EQ(wide_to_utf8(u"\U0001F600\u00e9"), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("Caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("Caf\xE9"));
}

TEST(TextConvert, LowerCasingKeepsTheLength) {
  std::u16string t = u"\u00C4\u0130\u03A3\u0410Z\U0001F600\u1E9E";
  std::u16string before = t;
  lower_case_wide(t);
  ASSERT_EQ(t.size(), before.size());
  EXPECT_EQ(t[0], u'\u00E4');
  EXPECT_EQ(t[2], u'\u03C3');
  EXPECT_EQ(t[3], u'\u0430');
  EXPECT_EQ(t[4], u'z');
  EXPECT_EQ(t.substr(5, 2), before.substr(5, 2));  // surrogate halves stay
  EXPECT_EQ(to_lower_wide(""), u"");
}

TEST(LibraryState, SnapshotsAreNeverNullAndOutliveTheirSwap) {
  auto first = library::library_snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->entries.empty());
  EXPECT_EQ(first->views.size(), 11u);
  EXPECT_EQ(first->track_count, 0u);

  auto next = std::make_shared<library::Index>();
  library::LibraryEntry e;
  e.id = library::path_id(std::string("/m/a.flac"));
  next->entries[e.id] = e;
  next->track_count = 1;
  library::publish_snapshot(next);
  EXPECT_TRUE(first->entries.empty());  // the old reader still sees its snapshot
  auto now = library::library_snapshot();
  ASSERT_NE(library::find_track(*now, e.id), nullptr);
  // An id that is not in the index gives null, so callers must test the result.
  EXPECT_EQ(library::find_track(*now, e.id + 1), nullptr);
  library::publish_snapshot(nullptr);  // ignored: the pointer never goes null
  EXPECT_EQ(library::library_snapshot(), now);
}

// The seed is the distance from the epoch: epoch + 1000 gives 1000.
TEST(LibraryState, UpdateIdSeed) {
  EXPECT_EQ(library::system_update_id_seed(library::kUpdateIdEpoch + 1000), 1000u);
  // A clock before 2026 starts low instead of near the top, where it would soon wrap.
  EXPECT_EQ(library::system_update_id_seed(library::kUpdateIdEpoch - 5), 1u);
  EXPECT_GT(library::system_update_id(), 0u);
}

// Extensions are expected without a dot and already in lower case: "FLAC" gives 0, the answer for
// an unknown type.
TEST(LibraryLookup, ExtensionsAndImages) {
  const std::pair<const char*, uint32_t> types[] = {
      {"wav", 1}, {"flac", 2}, {"aif", 3}, {"aiff", 3}, {"aifc", 3}, {"dsf", 4},
      {"dff", 5}, {"mp3", 6}, {"m4a", 7}, {"FLAC", 0}, {"ogg", 0}, {"", 0}};
  for (const auto& [ext, type] : types) EXPECT_EQ(library::audio_type_from_extension(ext), type) << ext;
  EXPECT_EQ(library::image_mime_type("jpeg"), "image/jpeg");
  EXPECT_EQ(library::image_mime_type("png"), "image/png");
  EXPECT_EQ(library::image_mime_type("gif"), "");
}

}  // namespace
