/*
 * Pins down how Browse answers object ids: which objects come back, in what order, under which
 * parent, and with which fault when an id or argument is bad. The tests publish a small library
 * from the fixture, send requests straight to the dispatcher without HTTP, and compare ids parsed
 * from the answer. Library and view switches are global, so a test that changes them relies on the
 * next publish to restore them. A table of valid requests, a table of bad ones and a run of
 * generated ids cover the id grammar between them.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "server/library/tag_views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/object_ids.h"
#include "shared/soap/soap_fault.h"
#include "tests/server/upnp/cds_browse/cds_fixture.h"

namespace {

// Folders and tracks share this form, "F" followed directly by the hex id. The other helpers put a
// colon after the letter.
std::string F(uint64_t id) { return "F" + hex_id(id); }
std::string A(uint64_t id) { return "A:" + hex_id(id); }
// The id comes from the name's text alone, so a test can build it without looking anything up in
// the library.
std::string name(char letter, const std::string& n) { return std::string(1, letter) + ":" + hex_id(library::name_id(n)); }

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishing also sets the view switches, so each test of this fixture starts with the same
    // root list whatever an earlier one changed.
    lib = make_cds_library();
    publish_cds_library(lib.index);
  }
  CdsLibrary lib;
};

// A count of 0 asks for everything from start onwards. The field total is the number of children
// before paging, so it stays the same when the window is smaller or empty.
struct BrowseCase {
  std::string id;
  std::string flag;
  uint32_t start, count;
  uint64_t returned, total;
  std::vector<std::string> ids;
  std::vector<std::string> parents;  // empty: not checked
};

TEST_F(BrowseTest, ObjectsFlagsAndPagingGiveTheseObjectsInOrder) {
  const std::string glove = name('R', "Glovebox");
  // A name's id followed by an album id means that album seen through that name. It lists fewer
  // tracks than the album itself when others on it do not carry the name.
  const std::string glove_mixed = glove + ":" + hex_id(lib.variousAlbum);
  const std::string meta = "BrowseMetadata", kids = "BrowseDirectChildren";
  // Metadata ignores paging: start 5 and count 9 still return the one object. For children, start
  // 5 of 7 leaves 2, and a start of 3 or of 4294967295 among 3 albums gives an empty answer with
  // total 3, so adding start and count must not wrap. A track's parent depends on the way to it:
  // listed through an album it names the album, asked for directly it names its folder.
  const std::vector<BrowseCase> cases = {
      {"0", meta, 5, 9, 1, 1, {"0"}, {"-1"}},
      {"0", kids, 0, 0, 7, 7, {"F", "A", "R", "P", "G", "C", "Y"}, {"0", "0", "0", "0", "0", "0", "0"}},
      {"0", kids, 5, 0, 2, 7, {"C", "Y"}, {}},
      {"F", meta, 0, 0, 1, 1, {"F"}, {"0"}},
      // The only library folder is not shown: "F" stands for it.
      {"F", kids, 0, 0, 3, 3, {F(lib.abbey), F(lib.various), F(lib.bach)}, {"F", "F", "F"}},
      {F(lib.abbey), kids, 1, 1, 1, 3, {F(lib.abbeyTracks[1])}, {F(lib.abbey)}},
      {F(lib.abbeyTracks[0]), meta, 0, 0, 1, 1, {F(lib.abbeyTracks[0])}, {F(lib.abbey)}},
      {F(lib.bach), meta, 0, 0, 1, 1, {F(lib.bach)}, {"F"}},
      {"A", kids, 0, 0, 3, 3, {A(lib.abbeyAlbum), A(lib.variousAlbum), A(lib.bachAlbum)}, {"A", "A", "A"}},
      {"A", kids, 1, 1, 1, 3, {A(lib.variousAlbum)}, {}},
      {"A", kids, 3, 10, 0, 3, {}, {}},
      {"A", kids, 4294967295u, 0, 0, 3, {}, {}},
      {"A", meta, 0, 0, 1, 1, {"A"}, {"0"}},
      {A(lib.abbeyAlbum), meta, 0, 0, 1, 1, {A(lib.abbeyAlbum)}, {"A"}},
      {A(lib.abbeyAlbum), kids, 0, 2, 2, 3, {F(lib.abbeyTracks[0]), F(lib.abbeyTracks[1])},
       {A(lib.abbeyAlbum), A(lib.abbeyAlbum)}},
      {glove, meta, 0, 0, 1, 1, {glove}, {"R"}},
      {glove, kids, 0, 0, 1, 1, {glove_mixed}, {glove}},
      // Narrowed to the tracks that carry the artist.
      {glove_mixed, kids, 0, 0, 1, 1, {F(lib.variousTracks[0])}, {glove_mixed}},
      {glove_mixed, meta, 0, 0, 1, 1, {glove_mixed}, {glove}},
      // Views resolve even when the root does not list them.
      {"C", kids, 0, 0, 1, 1, {name('C', "J. S. Bach")}, {"C"}},
      {"D", kids, 0, 0, 1, 1, {name('D', "Karajan")}, {"D"}},
      {name('D', "Karajan") + ":" + hex_id(lib.bachAlbum), kids, 0, 0, 1, 1, {F(lib.bachTracks[0])}, {}},
      {"W", kids, 0, 0, 1, 1, {name('W', "Mass in B minor")}, {}},
  };
  for (const BrowseCase& c : cases) {
    SCOPED_TRACE(c.id + " " + c.flag + " " + std::to_string(c.start) + "+" + std::to_string(c.count));
    const CdsAnswer a = browse(c.id, c.flag, c.start, c.count);
    EXPECT_EQ(a.returned, c.returned);
    EXPECT_EQ(a.total, c.total);
    EXPECT_EQ(a.ids, c.ids);
    // An empty list means the row makes no claim about parents, not that there are none.
    if (!c.parents.empty()) {
      EXPECT_EQ(a.parents, c.parents);
    }
  }
}

TEST_F(BrowseTest, ChildCountsFollowViewsAndSwitches) {
  EXPECT_NE(browse("0", "BrowseMetadata").result.find("childCount=\"7\""), std::string::npos);
  // A narrowed album counts only the artist's tracks.
  const CdsAnswer artist = browse(name('R', "Élodie"), "BrowseDirectChildren");
  // The album "Mixed" holds two tracks, and one of them is by this artist, so the count is 1 and
  // not 2.
  EXPECT_NE(artist.result.find("childCount=\"1\""), std::string::npos);
  EXPECT_NE(browse(A(lib.abbeyAlbum), "BrowseMetadata").result.find("childCount=\"3\""), std::string::npos);

  set_tag_views(false);
  // With the views off, the root keeps just the folder entry, and its count has to agree with the
  // list checked next.
  EXPECT_NE(browse("0", "BrowseMetadata").result.find("childCount=\"1\""), std::string::npos);
  EXPECT_EQ(browse("0", "BrowseDirectChildren").ids, std::vector<std::string>{"F"});
  set_tag_views(true);

  // A classical view joins the root only when switched on and not empty.
  set_optional_tags({"composer", "conductor", "choir"});
  // No track of the library has a choir, so that view stays out although it is switched on. The
  // conductor view has content and comes last.
  EXPECT_EQ(browse("0", "BrowseDirectChildren").ids,
            (std::vector<std::string>{"F", "A", "R", "P", "G", "C", "Y", "D"}));
  set_optional_tags({"composer"});
  EXPECT_EQ(browse("0", "BrowseDirectChildren").total, 7u);
}

TEST_F(BrowseTest, FilterAndSortCriteriaChangeNothing) {
  const SoapArgMap plain{{"ObjectID", "A"}, {"BrowseFlag", "BrowseDirectChildren"}};
  SoapArgMap asked = plain;
  asked["Filter"] = "dc:title";
  asked["SortCriteria"] = "+dc:title,-upnp:nosuchproperty";
  // Compares the first output argument of both answers. The unknown sort property must not raise a
  // fault either.
  EXPECT_EQ(content_directory_dispatch("Browse", asked, kCdsContext)[0],
            content_directory_dispatch("Browse", plain, kCdsContext)[0]);
}

TEST_F(BrowseTest, UpperCaseHexFindsTheSameObjectAnsweredInLowerCase) {
  auto upper = [](std::string hex) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  // Just the digits are raised, while the leading letter and colon keep their form. The answer
  // carries the id as the server writes it, not as the client sent it.
  EXPECT_EQ(browse("A:" + upper(hex_id(lib.abbeyAlbum)), "BrowseMetadata").ids,
            std::vector<std::string>{A(lib.abbeyAlbum)});
  EXPECT_EQ(browse("F" + upper(hex_id(lib.abbeyTracks[0])), "BrowseMetadata").ids,
            std::vector<std::string>{F(lib.abbeyTracks[0])});
}

TEST_F(BrowseTest, BadRequestsGiveTheirFaults) {
  const std::string track = F(lib.abbeyTracks[0]);
  struct Case {
    std::string action, id, flag, start;
    int code;
    std::string description;
  };
  // Where a row has two errors, it fixes which is reported: with flag "bad" and index "12x" the
  // index is named, so numbers are read before the flag is judged. Cutting the last hex digit off
  // an id makes it unknown. The last row joins an artist and an album that both exist, but the
  // artist has no track on that album, so the pair is no object. An empty description leaves the
  // text unchecked.
  const std::vector<Case> cases = {
      {"browse", "0", "BrowseMetadata", "0", 401, "Invalid Action"},
      {"Browse", "0", "browsemetadata", "0", 402, "invalid BrowseFlag"},
      {"Browse", "0", "", "0", 402, "invalid BrowseFlag"},
      {"Browse", "0", "bad", "12x", 402, "invalid StartingIndex"},
      {"Browse", "", "BrowseMetadata", "0", 701, "no such object: "},
      {"Browse", track.substr(0, 16), "BrowseMetadata", "0", 701, "no such object: " + track.substr(0, 16)},
      {"Browse", "F0000000000000001", "BrowseMetadata", "0", 701, "no such object: F0000000000000001"},
      {"Browse", track, "BrowseDirectChildren", "0", 710, "not a container: " + track},
      {"Browse", A(lib.abbeyAlbum) + ":" + hex_id(lib.abbeyAlbum), "BrowseMetadata", "0", 701, ""},
      {"Browse", A(lib.abbeyAlbum).substr(0, 17), "BrowseMetadata", "0", 701, ""},
      {"Browse", "X:0", "BrowseMetadata", "0", 701, "no such object: X:0"},
      {"Browse", "Albums", "BrowseDirectChildren", "0", 701, ""},
      {"Browse", "Q", "BrowseDirectChildren", "0", 701, ""},
      {"Browse", name('R', "Nobody"), "BrowseDirectChildren", "0", 701, ""},
      {"Browse", name('R', "Glovebox") + ":" + hex_id(lib.abbeyAlbum), "BrowseDirectChildren", "0", 701, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " [" + c.id + "] " + c.flag + " " + c.start);
    const SoapArgMap args{{"ObjectID", c.id}, {"BrowseFlag", c.flag}, {"StartingIndex", c.start}};
    try {
      content_directory_dispatch(c.action, args, kCdsContext);
      // Reached when the call returns normally. An exception of another type is not caught here,
      // and gtest reports it as a failure of the test.
      ADD_FAILURE() << "no fault";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, c.code);
      if (!c.description.empty()) {
        EXPECT_EQ(std::string(f.what()), c.description);
      }
    }
  }
}

// Ids built from the grammar's own pieces, valid and not: every one is answered or gets
// a UPnP fault, never another failure.
TEST_F(BrowseTest, AnyObjectIdIsAnsweredOrFaulted) {
  const std::vector<std::string> pieces = {"0", "F", "A", "R", "D", "W", "Q", ":", "::", "-", " ", "0x",
                                           hex_id(lib.abbeyAlbum), hex_id(lib.abbey), hex_id(lib.abbeyTracks[0]),
                                           hex_id(library::name_id("Glovebox")), "ffffffffffffffff", "123"};
  // The fixed seed makes the same ids come up in every run, so a failure can be repeated. The
  // arithmetic is unsigned and wraps at 32 bits by definition.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    std::string id;
    // Joins zero to five pieces, so the empty id can occur too. The shift drops the low bits,
    // which repeat quickly in this kind of generator: the lowest one simply alternates, and with
    // 18 pieces it would decide between even and odd indexes.
    for (uint32_t n = next() % 6; n > 0; --n) id += pieces[(next() >> 8) % pieces.size()];
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
      try {
        const CdsAnswer a = browse(id, flag, next() % 4, next() % 3);
        EXPECT_LE(a.returned, a.total) << id;
      } catch (const SoapFault& f) {
        // Flag and numbers are valid in all these requests, so the id alone can be at fault, and
        // 402 would be an error.
        EXPECT_TRUE(f.code == 701 || f.code == 710) << id << " " << f.code;
      } catch (const std::exception& e) {
        ADD_FAILURE() << id << ": " << e.what();
      }
    }
  }
}

TEST(SoapUintArg, ReadsLikeAThirtyTwoBitUnsignedLong) {
  // A minus sign wraps, so "-1" becomes 4294967295, while a value too large stops at the maximum:
  // 4294967296 does not turn into 0. A leading blank is accepted.
  const std::vector<std::pair<std::string, uint32_t>> good = {
      {"", 0}, {"0", 0}, {" 5", 5}, {"+7", 7}, {"-1", 4294967295u}, {"-2", 4294967294u},
      {"4294967295", 4294967295u}, {"4294967296", 4294967295u}, {"99999999999999999999999", 4294967295u}};
  for (const auto& [text, value] : good)
    EXPECT_EQ(soap_uint_arg({{"N", text}}, "N"), value) << "[" << text << "]";
  // A missing argument reads as 0, just like an empty one.
  EXPECT_EQ(soap_uint_arg({}, "N"), 0u);
  // A lone blank or sign has no digits and is refused, unlike the empty text. Anything after the
  // digits is refused too, even a blank.
  for (const std::string text : {"12x", " ", "-", "x", "1 ", "0x10"}) {
    try {
      soap_uint_arg({{"RequestedCount", text}}, "RequestedCount");
      ADD_FAILURE() << "accepted [" << text << "]";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 402);
      EXPECT_EQ(std::string(f.what()), "invalid RequestedCount");
    }
  }
}

TEST(BrowseTwoRoots, FoldersListsEveryLibraryFolderWithItsOwnId) {
  // With two library folders neither can be hidden behind "F", so both are listed, and the
  // children of the first name it as their parent. With one library folder those same children
  // name "F".
  CdsLibrary lib = make_cds_library(true);
  publish_cds_library(lib.index);
  EXPECT_EQ(browse("F", "BrowseDirectChildren").ids, (std::vector<std::string>{F(lib.music), F(lib.more)}));
  EXPECT_EQ(browse("F", "BrowseDirectChildren").parents, (std::vector<std::string>{"F", "F"}));
  EXPECT_EQ(browse(F(lib.music), "BrowseDirectChildren").parents,
            (std::vector<std::string>{F(lib.music), F(lib.music), F(lib.music)}));
  EXPECT_EQ(folder_object_id(*lib.index, lib.music), F(lib.music));
}

TEST(OtherActions, AnswerTheirConstants) {
  // The list of sort properties is empty, which agrees with Browse ignoring SortCriteria.
  EXPECT_EQ(content_directory_dispatch("GetSortCapabilities", {}, kCdsContext),
            (SoapOutArgs{{"SortCaps", ""}}));
  EXPECT_EQ(content_directory_dispatch("GetSearchCapabilities", {}, kCdsContext)[0].value,
            "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author");
  const SoapOutArgs id = content_directory_dispatch("GetSystemUpdateID", {}, kCdsContext);
  ASSERT_EQ(id.size(), 1u);
  // Checks the name alone and leaves the value open.
  EXPECT_EQ(id[0].name, "Id");
}

}  // namespace
