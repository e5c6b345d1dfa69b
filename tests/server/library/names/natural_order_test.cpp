/*
 * Checks the name order used for sorting, first against fixed lists and then by testing its
 * ordering laws on every triple drawn from twenty texts. A separate test pins how file names and
 * folder paths are cut into extension, stem, leaf name and folder setting. The functions are given
 * only text, so nothing here touches the disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "server/library/folder_walk.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"

namespace {

using namespace library;

TEST(NaturalOrder, SortsNumbersByValueAndIgnoresCase) {
  std::vector<std::u16string> names = {u"track10", u"Track2", u"track1", u"CD 10", u"cd 2", u"10cc",
                                       u"2 Unlimited", u"b", u"A", u"a-1"};
  std::sort(names.begin(), names.end(), natural_less);
  std::vector<std::u16string> want = {u"2 Unlimited", u"10cc", u"A", u"a-1", u"b", u"cd 2", u"CD 10",
                                      u"track1", u"Track2", u"track10"};
  EXPECT_EQ(names, want);
  // Different spellings can compare as equal: leading zeros and case carry no weight, so a sort
  // may leave such names in either order.
  EXPECT_EQ(natural_compare(u"01", u"1"), 0);
  EXPECT_EQ(natural_compare(u"ABC", u"abc"), 0);
  EXPECT_LT(natural_compare(u"x9", u"x00010"), 0);
  // Both numbers are far beyond 64 bits and differ only in the last digit, so clamping or rounding
  // them to a number type would make them equal.
  EXPECT_LT(natural_compare(u"x99999999999999999999998", u"x99999999999999999999999"), 0);
}

// std::sort needs a strict weak ordering: check irreflexivity, asymmetry and
// transitivity of both the order and its equivalence over tricky texts.
TEST(NaturalOrder, IsAStrictWeakOrdering) {
  std::vector<std::u16string> texts = {u"", u"0", u"00", u"1", u"01", u"a", u"A", u"a1", u"a01", u"a1b",
                                       u"a 1", u"a-1", u"a_1", u"1a", u"10", u"9", u"Ä", u"ä", u"[x]", u"~"};
  for (const auto& a : texts) {
    EXPECT_FALSE(natural_less(a, a));
    for (const auto& b : texts) {
      if (natural_less(a, b)) {
        EXPECT_FALSE(natural_less(b, a));
      }
      for (const auto& c : texts) {
        if (natural_less(a, b) && natural_less(b, c)) {
          EXPECT_TRUE(natural_less(a, c));
        }
        bool ab = !natural_less(a, b) && !natural_less(b, a);
        bool bc = !natural_less(b, c) && !natural_less(c, b);
        bool ac = !natural_less(a, c) && !natural_less(c, a);
        if (ab && bc) {
          EXPECT_TRUE(ac);
        }
      }
    }
  }
}

TEST(PathNames, ExtensionStemLeafAndFolderSetting) {
  EXPECT_EQ(file_extension_lower("a.b.FLAC"), "flac");
  EXPECT_EQ(file_stem("a.b.flac"), "a.b");
  // A dot in first place starts no extension, so the whole name is the stem.
  EXPECT_EQ(file_extension_lower(".flac"), "");
  EXPECT_EQ(file_stem(".flac"), ".flac");
  EXPECT_EQ(file_extension_lower("name."), "");
  EXPECT_EQ(path_leaf_name("/music/Album"), "Album");
  EXPECT_EQ(path_leaf_name("D:\\Music\\Album"), "Album");
  EXPECT_EQ(path_leaf_name("/music/"), "/music/");
  EXPECT_EQ(path_leaf_name("D:"), "D:");
  EXPECT_EQ(library_folder_path("/music//"), "/music");
  // Trailing slashes are cut, but a lone slash stays, as the root would otherwise become an empty
  // path.
  EXPECT_EQ(library_folder_path("/"), "/");
}

}  // namespace
