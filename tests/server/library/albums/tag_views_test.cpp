/*
 * Checks the browse views that list artists, years, genres and other tags with the albums behind
 * each name. The first test builds a small library and reads the finished views; the second asks
 * for the names of single entries, without an index.
 */
#include <gtest/gtest.h>

#include "server/library/tag_views.h"
#include "tests/server/library/albums/album_fixture.h"

namespace {

using albumtest::Library;
using albumtest::Track;
using namespace library;

// Follows the order list and looks each id up in the entries, so an id without an entry throws.
std::vector<std::string> names(const Index& index, size_t view) {
  std::vector<std::string> out;
  for (uint64_t id : index.views[view].order) out.push_back(index.views[view].entries.at(id).name);
  return out;
}

TEST(TagViews, NamesOrderAndAlbums) {
  Library lib;
  uint64_t a = lib.add({"/m/Alpha/1", "Alpha", 0, 1, {"B", "A"}, {}, "1999"});
  uint64_t a2 = lib.add({"/m/Alpha/2", "Alpha", 0, 2, {"10cc"}, {}, "2021"});
  uint64_t b = lib.add({"/m/Beta/1", "Beta", 0, 1, {}, {"X"}, "2003-04-01"});
  lib.add({"/m/Beta/2", "Beta", 0, 2, {"2 Unlimited"}, {}, "21.05.2001"});
  lib.entry(a).tags.genres = {"Jazz"};
  lib.entry(a2).tags.genres = {"Jazz"};
  lib.entry(a).tags.composers = {"Bach"};
  lib.entry(b).tags.composers = {"BACH"};
  lib.entry(a).tags.more.edit().work = "Mass";
  lib.entry(a).tags.more.edit().conductors = {"C"};
  lib.build();
  const Index& ix = lib.index;
  // Numbers at the start sort by value, so 2 comes before 10. X is here because its track has no
  // artists and its album artist stands in.
  EXPECT_EQ(names(ix, kViewArtists), (std::vector<std::string>{"2 Unlimited", "10cc", "A", "B", "X"}));
  EXPECT_EQ(names(ix, kViewAlbumArtists), (std::vector<std::string>{"2 Unlimited", "10cc", "A", "B", "X"}));
  // Newest first. "21.05.2001" does not begin with a year and so adds none.
  EXPECT_EQ(names(ix, kViewYears), (std::vector<std::string>{"2021", "2003", "1999"}));
  EXPECT_EQ(names(ix, kViewWorks), (std::vector<std::string>{"Mass"}));
  EXPECT_EQ(names(ix, kViewConductors), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(names(ix, kViewChoirs).empty());

  // One entry for both spellings, named as met first, its albums in album order.
  const ViewBucket& composers = ix.views[kViewComposers];
  ASSERT_EQ(composers.order.size(), 1u);
  const ViewEntry& bach = composers.entries.at(composers.order[0]);
  EXPECT_EQ(bach.name, "Bach");
  // The two spellings sit on tracks of different albums, so the shared entry has to list both
  // albums.
  EXPECT_EQ(bach.album_ids, ix.album_order);
  const ViewBucket& genres = ix.views[kViewGenres];
  ASSERT_EQ(genres.order.size(), 1u);
  // Both Jazz tracks belong to Alpha, which must be listed once and not once per track.
  EXPECT_EQ(genres.entries.at(genres.order[0]).album_ids.size(), 1u);
  EXPECT_EQ(name_id("BACH"), name_id("bach"));
}

TEST(TagViews, FallbacksBetweenArtistsAndAlbumArtists) {
  LibraryEntry e;
  e.tags.album_artists = {"X"};
  EXPECT_EQ(track_view_names(e, kViewArtists), std::vector<std::string>{"X"});
  e.tags.album_artists.clear();
  e.tags.artists = {"Y"};
  EXPECT_EQ(track_view_names(e, kViewAlbumArtists), std::vector<std::string>{"Y"});
  // kViewCount is one past the last view, and such a number gives no names.
  EXPECT_TRUE(track_view_names(e, kViewCount).empty());
  EXPECT_TRUE(track_view_names(e, kViewWorks).empty());
}

}  // namespace
