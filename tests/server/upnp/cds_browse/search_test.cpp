/*
 * Checks how Search criteria are parsed and which objects they select, by sending them through
 * content_directory_dispatch and comparing ids, totals and pages. A criteria with just a class
 * answers like the Browse of a matching view, while one with text terms searches tracks, albums or
 * artists. The parser is also tested alone, for its class filter, its "contains" terms and its
 * exact-match terms. Expected ids come from the small fixture library, so a change to that library
 * changes the expected lists and the total of 7 tracks.
 */
#include <gtest/gtest.h>

#include "server/library/tag_views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/object_ids.h"
#include "server/upnp/search_action.h"
#include "shared/soap/soap_fault.h"
#include "tests/server/upnp/cds_browse/cds_fixture.h"

namespace {

// Folders and tracks put the letter directly before the 16 digits, as in F0000000000000001.
std::string F(uint64_t id) { return "F" + hex_id(id); }
// Tag containers such as albums have a colon after the letter, as in A:0000000000000001.
std::string A(uint64_t id) { return "A:" + hex_id(id); }

// Numbers travel as text, as they do in a real request. A count of 0 asks for everything from the
// start index on.
CdsAnswer search(const std::string& container, const std::string& criteria, uint32_t start = 0, uint32_t count = 0) {
  const SoapArgMap args{{"ContainerID", container},
                        {"SearchCriteria", criteria},
                        {"StartingIndex", std::to_string(start)},
                        {"RequestedCount", std::to_string(count)}};
  return parse_answer(content_directory_dispatch("Search", args, kCdsContext));
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = make_cds_library();
    publish_cds_library(lib.index);
  }
  // The order Abbey, Various, Bach is the order a search of the whole library must answer in, and
  // the tests compare it exactly. The lists hold 3 + 2 + 2 = 7 tracks.
  std::vector<std::string> all_tracks() {
    std::vector<std::string> ids;
    for (const auto* list : {&lib.abbeyTracks, &lib.variousTracks, &lib.bachTracks})
      for (uint64_t t : *list) ids.push_back(F(t));
    return ids;
  }
  CdsLibrary lib;
};

TEST_F(SearchTest, ClassOnlySearchesAnswerTheMatchingBrowse) {
  struct Case {
    std::string container, criteria, browse_of;
  };
  // A class that names a view selects that view when searching from "0". With container "A" or
  // "R", an item class or an unknown class answers with the container's own children. An empty
  // text term, as in the third row, does not turn the request into a text search.
  const std::vector<Case> cases = {
      {"0", "upnp:class derivedfrom \"object.container.album.musicAlbum\"", "A"},
      {"0", "upnp:class = \"object.container.album.musicAlbum\"", "A"},
      {"0", "UPNP:CLASS  DerivedFrom\t\"object.container.album\" and dc:title contains \"\"", "A"},
      {"0", "upnp:class = \"object.container.person.musicArtist\"", "R"},
      {"0", "upnp:class = \"object.container.genre.musicGenre\"", "G"},
      {"0", "upnp:class = \"object.container.storageFolder\"", "F"},
      {"A", "upnp:class derivedfrom \"object.item.audioItem\"", "A"},
      {"R", "(upnp:class = \"x.y\")", "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    // The second pair asks for one object from index 1, which shows that paging reaches the view
    // and that the total still matches Browse.
    for (const auto& [start, count] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}}) {
      const CdsAnswer s = search(c.container, c.criteria, start, count);
      const CdsAnswer b = browse(c.browse_of, "BrowseDirectChildren", start, count);
      EXPECT_EQ(s.result, b.result);
      EXPECT_EQ(s.total, b.total);
      EXPECT_EQ(s.returned, b.returned);
    }
  }
}

TEST_F(SearchTest, CriteriaGiveTheseMatches) {
  // Artist container ids are computed from the name, so the expected ids can be built without
  // browsing the view first.
  const std::string glove = "R:" + hex_id(library::name_id("Glovebox"));
  const std::string elodie = "R:" + hex_id(library::name_id("Élodie"));
  struct Case {
    std::string container, criteria;
    std::vector<std::string> ids;
  };
  // Matching ignores case beyond ASCII too: "ÉTÉ" finds "Été". The row with "kyrie" or "lanterns"
  // needs just one term to match, giving the three Abbey tracks and one Bach track.
  const std::vector<Case> cases = {
      {"0", "upnp:class derivedfrom \"object.item.audioItem\"", all_tracks()},
      {"0", "*", all_tracks()},
      {"0", "", all_tracks()},
      {"0", "upnp:class derivedfrom \"object.container.playlistContainer\"", {}},
      // A term matches any field, whatever property it was given for.
      {"0", "dc:title contains \"love\"", {F(lib.variousTracks[0])}},
      {"0", "upnp:class derivedfrom \"object.item\" and (dc:title contains \"kyrie\" or upnp:artist contains \"lanterns\")",
       {F(lib.abbeyTracks[0]), F(lib.abbeyTracks[1]), F(lib.abbeyTracks[2]), F(lib.bachTracks[0])}},
      {"0", "dc:title contains \"ÉTÉ\"", {F(lib.variousTracks[1])}},
      {"0", "dc:creator contains \"élodie\"", {F(lib.variousTracks[1])}},
      {"0", "upnp:genre contains \"live\"", {F(lib.variousTracks[0])}},
      {"0", "upnp:author contains \"bach\"", {F(lib.bachTracks[0]), F(lib.bachTracks[1])}},
      {"0", "dc:title contains \"&amp;\"", {F(lib.variousTracks[0])}},  // escaped twice by the client
      {"0", "dc:title contains \"nothing here\"", {}},
      // The container does not narrow a text search.
      {"A", "dc:title contains \"gloria\"", {F(lib.bachTracks[1])}},
      {"0", "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"MIX\"", {A(lib.variousAlbum)}},
      {"0", "upnp:class derivedfrom \"object.container.album\" and upnp:artist contains \"lanterns\"",
       {A(lib.abbeyAlbum)}},
      // Album search looks at album title and artist only, not at track titles.
      {"0", "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"kyrie\"", {}},
      {"0", "upnp:class = \"object.container.person.musicArtist\" and dc:title contains \"o\"", {glove, elodie}},
      {"0", "upnp:class = \"object.container.genre\" and dc:title contains \"rock\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    const CdsAnswer a = search(c.container, c.criteria);
    std::vector<std::string> got = a.ids, want = c.ids;
    if (c.criteria.find("musicArtist") != std::string::npos) {  // bucket order is the library's
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    // No count was requested, so the total must equal the number of ids in the answer.
    EXPECT_EQ(a.total, c.ids.size());
  }
  // Search results carry their folder as parent and page like Browse.
  const CdsAnswer page = search("0", "*", 3, 2);
  // Index 3 skips the three Abbey tracks, so the page of two holds both tracks of the Various
  // folder. The total remains 7, the size of the whole result and not of the page.
  EXPECT_EQ(page.ids, (std::vector<std::string>{F(lib.variousTracks[0]), F(lib.variousTracks[1])}));
  EXPECT_EQ(page.parents, (std::vector<std::string>{F(lib.various), F(lib.various)}));
  EXPECT_EQ(page.total, 7u);
}

TEST(SearchCriteriaParse, PicksClassAndTermsLikeTheTwoPatterns) {
  struct Case {
    std::string criteria, cls;
    // The default lets the rows without exact-match terms leave out the last list.
    std::vector<std::string> terms, equals = {};
  };
  // The first class that is not empty wins, so "" followed by "c" gives "c". The class operator
  // may touch the property name, but a text property needs white space before "contains". A string
  // without its closing quote yields nothing, and a property that merely starts like a known one
  // is not taken. Only an escaped quote or backslash loses its backslash: "\d" stays as written.
  const std::vector<Case> cases = {
      {"upnp:class=\"a\" and upnp:class = \"b\"", "a", {}},
      {"upnp:class = \"\" or upnp:class = \"c\"", "c", {}},
      {"upnp:class derivedfrom\"x\"", "x", {}},
      {"upnp:classderivedfrom \"x\"", "x", {}},
      {"upnp:class == \"x\"", "", {}},
      {"upnp:class = \"unterminated", "", {}},
      {"dc:title contains \"a\" and DC:CREATOR CONTAINS \"b\" or upnp:album contains \"\"", "", {"a", "b", ""}},
      {"dc:titlecontains \"a\"", "", {}},
      {"dc:title  contains\n\"a b\"", "", {"a b"}},
      {"upnp:albumArtURI contains \"z\" upnp:album contains \"y\"", "", {"y"}},
      {"dc:title contains \"unbalanced", "", {}},
      {"((((dc:title contains \"x\"", "", {"x"}},
      // A quote or a backslash inside the text comes escaped with a backslash.
      {R"(dc:title contains "\"Quoted\"")", "", {"\"Quoted\""}},
      {R"(dc:title contains "a\"b" and dc:creator contains "c\\")", "", {"a\"b", "c\\"}},
      {R"(dc:title contains "back\\slash\d")", "", {"back\\slash\\d"}},
      {R"(dc:title contains "open\")", "", {}},
      // Exact-match terms are kept apart.
      {R"(upnp:album = "Amber Road")", "", {}, {"Amber Road"}},
      {R"(upnp:artist="a \"b\"" and dc:title contains "c" and UPNP:GENRE  =  "")", "", {"c"}, {"a \"b\"", ""}},
      {R"(dc:title != "x" or upnp:albumArtURI = "y" or dc:title == "z" or dc:title =)", "", {}, {}},
      {R"(upnp:class = "object.item.audioItem" and dc:creator = "d")", "object.item.audioItem", {}, {"d"}},
  };
  for (const Case& c : cases) {
    const SearchCriteria p = parse_search_criteria(c.criteria);
    EXPECT_EQ(p.classFilter, c.cls) << c.criteria;
    EXPECT_EQ(p.terms, c.terms) << c.criteria;
    EXPECT_EQ(p.equalsTerms, c.equals) << c.criteria;
  }
}

// The exact-match criteria a control point sends to find one album, artist or title: the
// answer holds the matches (it may hold more, the control point checks the exact value),
// never the whole library.
TEST_F(SearchTest, ExactMatchCriteriaAnswerTheMatchesNotEverything) {
  struct Case {
    std::string criteria;
    std::vector<std::string> ids;
  };
  // Matches come in library order, not in the order of the terms: "Kyrie" is asked for before
  // "Été", yet the track from Various is answered first.
  const std::vector<Case> cases = {
      {R"(upnp:album = "Amber Road")", {F(lib.abbeyTracks[0]), F(lib.abbeyTracks[1]), F(lib.abbeyTracks[2])}},
      {R"(upnp:artist = "Glovebox")", {F(lib.variousTracks[0])}},
      {R"(dc:title = "Gloria")", {F(lib.bachTracks[1])}},
      {R"(upnp:class derivedfrom "object.item.audioItem" and (dc:title = "Kyrie" or dc:title = "Été"))",
       {F(lib.variousTracks[1]), F(lib.bachTracks[0])}},
      {R"(upnp:class derivedfrom "object.container.album" and upnp:artist = "Karajan")", {A(lib.bachAlbum)}},
      {R"(upnp:album = "Nothing Like It")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    const CdsAnswer a = search("0", c.criteria);
    EXPECT_EQ(a.ids, c.ids);
    EXPECT_EQ(a.total, c.ids.size());
  }
  // Where the class names a view that is not searched by text, the class alone answers.
  const std::string genres = R"(upnp:class = "object.container.genre.musicGenre" and dc:title = "Rock")";
  // Genres are not searched by text, so the title term is dropped and the whole genre view comes
  // back, not just "Rock".
  EXPECT_EQ(search("0", genres).result, browse("G", "BrowseDirectChildren").result);
}

// A criteria of megabytes costs linear time and no deep recursion.
TEST_F(SearchTest, VeryLongCriteriaAreMatchedWithoutBlowingTheStack) {
  // 4 << 20 is 4194304 characters. Parsing must return them as one complete term, neither cut
  // short nor split.
  const std::string quote_run = "dc:title contains \"" + std::string(4 << 20, 'x') + "\"";
  const SearchCriteria p = parse_search_criteria(quote_run);
  ASSERT_EQ(p.terms.size(), 1u);
  EXPECT_EQ(p.terms[0].size(), 4u << 20);
  const std::string noise(4 << 20, '(');
  // The class stands behind four million open brackets and must still be found; the 7 is the
  // number of tracks in the fixture.
  EXPECT_EQ(search("0", noise + "upnp:class = \"object.item\"").total, 7u);
}

TEST_F(SearchTest, BadNumbersFaultBeforeSearching) {
  try {
    content_directory_dispatch("Search", {{"SearchCriteria", "*"}, {"RequestedCount", "ten"}}, kCdsContext);
    // Reached only when no fault was thrown. Without it a request that was wrongly accepted would
    // pass the test unnoticed.
    ADD_FAILURE();
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 402);
    EXPECT_EQ(std::string(f.what()), "invalid RequestedCount");
  }
  try {
    content_directory_dispatch("Search", {{"ContainerID", "Nope"}, {"SearchCriteria", "*"}}, kCdsContext);
    ADD_FAILURE();
  } catch (const SoapFault& f) {
    // 701 is the ContentDirectory code for an object that does not exist, here the unknown
    // container. It comes even though "*" would match every track.
    EXPECT_EQ(f.code, 701);
  }
}

// The criteria strings a control point sends for what its user typed, quotes and
// backslashes escaped with a backslash.
TEST_F(SearchTest, EscapedQuotesAndBackslashesInTermsMatchTheTitle) {
  auto changed = std::make_shared<library::Index>(*lib.index);
  changed->entries[lib.abbeyTracks[1]].tags.title = R"(Say "Hi" \ Bye)";
  publish_cds_library(changed);
  struct Case {
    std::string criteria;
    std::vector<std::string> ids;
  };
  // The doubled backslash in a criteria stands for one in the title. The last row looks for a
  // quote directly before "bye", but the title has a backslash and a space there, so nothing
  // matches.
  const std::vector<Case> cases = {
      {R"(dc:title contains "\"hi\"")", {F(lib.abbeyTracks[1])}},
      {R"(dc:title contains "Say \"Hi\" \\ Bye")", {F(lib.abbeyTracks[1])}},
      {R"((upnp:artist contains "\\ bye" or dc:title contains "\\ bye"))", {F(lib.abbeyTracks[1])}},
      {R"(dc:title contains "\"bye")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    const CdsAnswer a = search("0", c.criteria);
    EXPECT_EQ(a.ids, c.ids);
    EXPECT_EQ(a.total, c.ids.size());
  }
}

TEST_F(SearchTest, ANewSnapshotIsSearchedAfresh) {
  // This search must run before the new snapshot is published: if its results were kept, the
  // search at the end would still count 1.
  EXPECT_EQ(search("0", "dc:title contains \"song 1\"").total, 1u);
  auto changed = std::make_shared<library::Index>(*lib.index);
  changed->entries[lib.abbeyTracks[1]].tags.title = "Song 12";
  publish_cds_library(changed);
  // "Song 12" contains "song 1" as well, so the renamed track joins the one that matched before.
  EXPECT_EQ(search("0", "dc:title contains \"song 1\"").total, 2u);
}

}  // namespace
