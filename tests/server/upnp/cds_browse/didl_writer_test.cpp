/*
 * Checks the DIDL-Lite text written for tracks, folders and tag containers, from single values up
 * to whole SOAP answers. The fixture publishes a small library and begins a request; the tests
 * then either call the writer on one entry or send Browse and Search through
 * content_directory_dispatch. The output depends on shared state: the published snapshot, the live
 * switches, and the copy of the optional tag set taken by begin_cds_request. A test that changes
 * the tag set and calls the writer directly must therefore begin a request again before it looks
 * at the text. The last tests hand finished documents to the external xmllint program, which has
 * to be installed for them to pass.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "server/library/library_state.h"
#include "server/library/tag_views.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/browse_tree.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_writer.h"
#include "server/upnp/object_ids.h"
#include "shared/xml/xml_text.h"
#include "tests/server/upnp/cds_browse/cds_fixture.h"

namespace {

// The helpers read lib.index and not the published snapshot, so a test that edits a copy of the
// index must pass its own entry to the writer or go through the dispatcher.
class DidlTest : public ::testing::Test {
 protected:
  // Publishing resets the live switches, so it comes before begin_cds_request. In the other order
  // the request could keep a tag set left behind by an earlier test.
  void SetUp() override {
    lib = make_cds_library();
    publish_cds_library(lib.index);
    begin_cds_request();
  }
  // The lookup result is dereferenced unchecked, so the id must exist in lib.index. Folder ids
  // work as well as track ids.
  const library::LibraryEntry& entry(uint64_t id) { return *find_track(*lib.index, id); }
  std::string item(uint64_t id) { return didl_track_item(*lib.index, entry(id), kCdsContext, {}); }
  CdsLibrary lib;
};

TEST(DidlValues, DurationsDatesAndFileUrls) {
  // Hours are not padded, minutes and seconds take two digits, and milliseconds three. 205.12 s is
  // 3 min 25.12 s, hence 0:03:25.120, while 0.0004 s is less than a millisecond and gives zero.
  const std::vector<std::pair<double, std::string>> durations = {
      {205.12, "0:03:25.120"}, {3725.0, "1:02:05.000"}, {0.0004, "0:00:00.000"}, {36000.0, "10:00:00.000"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(didl_duration(s), text) << s;

  // A full date with dashes keeps its first ten characters. If just the leading four-digit year is
  // usable, January 1 is filled in, so "2001/05/06" becomes 2001-01-01. Text that does not start
  // with such a year gives an empty value.
  const std::vector<std::pair<std::string, std::string>> dates = {
      {"2001-05-06T10:00", "2001-05-06"}, {"2001", "2001-01-01"}, {"2001/05/06", "2001-01-01"},
      {"May 2001", ""},                   {"01", ""},             {"", ""}};
  for (const auto& [in, out] : dates) EXPECT_EQ(dc_date_value(in), out) << in;

  // Backslashes become slashes and the drive letter gets a slash in front of it. A path that
  // already starts with a slash, as in the next check, must not get a second one. Non-ASCII
  // letters are percent-encoded per UTF-8 byte, so "É" gives %C3%89.
  EXPECT_EQ(file_url("C:\\Music\\A b.flac"), "file:///C:/Music/A%20b.flac");
  EXPECT_EQ(file_url("/music/Été & co/#1.flac"), "file:///music/%C3%89t%C3%A9%20%26%20co/%231.flac");
  // Ids are padded to 16 lower-case digits, which gives every object id of a kind the same length.
  EXPECT_EQ(hex_id(1), "0000000000000001");
  EXPECT_EQ(hex_id(UINT64_MAX), "ffffffffffffffff");
}

TEST_F(DidlTest, TrackItemCarriesEscapedTagsResAndCover) {
  const std::string rock = item(lib.variousTracks[0]);
  EXPECT_NE(rock.find("<dc:title>Rock &amp; Roll &lt;Live&gt;</dc:title>"), std::string::npos);
  EXPECT_NE(rock.find("<dc:creator>Glovebox</dc:creator><upnp:artist>Glovebox</upnp:artist>"), std::string::npos);
  // The genres and the date are matched as one string, so this also fixes their order and that
  // nothing stands between them.
  EXPECT_NE(rock.find("<upnp:genre>Rock</upnp:genre><upnp:genre>Live</upnp:genre><dc:date>2001-01-01</dc:date>"),
            std::string::npos);
  EXPECT_NE(rock.find("<upnp:originalTrackNumber>1</upnp:originalTrackNumber>"), std::string::npos);
  // The bitrate is in bytes per second, as UPnP defines it: 44100 samples * 2 channels * 2 bytes =
  // 176400. The match runs to the end of the item, so an element written after res would fail it.
  EXPECT_NE(rock.find("duration=\"0:03:25.120\" bitrate=\"176400\" sampleFrequency=\"44100\" "
                      "bitsPerSample=\"16\" nrAudioChannels=\"2\">http://192.168.1.5:9400/media/" +
                      hex_id(lib.variousTracks[0]) + ".flac</res></item>"),
            std::string::npos);
  EXPECT_EQ(rock.find("albumArtURI"), std::string::npos);  // no cover file, no picture

  // No stream facts: protocolInfo and size only; its own embedded picture as cover.
  const std::string ete = item(lib.variousTracks[1]);
  EXPECT_NE(ete.find("<upnp:albumArtURI>http://192.168.1.5:9400/art/" + hex_id(lib.variousTracks[1]) +
                     ".png</upnp:albumArtURI><res protocolInfo=\"http-get:*:audio/mpeg:"),
            std::string::npos);
  // The tag closes right after the size, which shows that no duration, bitrate or sample
  // attributes follow when the stream facts are unknown.
  EXPECT_NE(ete.find("\" size=\"" + std::to_string(entry(lib.variousTracks[1]).file_size) + "\">http"),
            std::string::npos);

  // The folder's cover file serves its tracks and the folder itself.
  const std::string art = "<upnp:albumArtURI>http://192.168.1.5:9400/art/" + hex_id(lib.abbey) + ".jpg";
  EXPECT_NE(item(lib.abbeyTracks[0]).find(art), std::string::npos);
  EXPECT_NE(item(lib.abbey).find(art), std::string::npos);
  // Comparing with position 0 makes this a prefix check: the text for a folder id must begin with
  // a container element, not an item. A library folder's parent is the plain "F" root.
  EXPECT_EQ(item(lib.abbey).find("<container id=\"F" + hex_id(lib.abbey) + "\" parentID=\"F\""), 0u);
  // A folder without cover but with a pictured track uses that track.
  EXPECT_NE(item(lib.various).find("/art/" + hex_id(lib.variousTracks[1]) + ".png"), std::string::npos);
  EXPECT_EQ(item(lib.bach).find("albumArtURI"), std::string::npos);
}

TEST_F(DidlTest, CreatorFallsBackToAlbumArtists) {
  // The edits go to a copy of the index, which leaves the one the fixture published as it was.
  auto index = std::make_shared<library::Index>(*lib.index);
  library::LibraryEntry& e = index->entries[lib.abbeyTracks[0]];
  e.tags.artists = {"A", "B"};
  e.tags.album_artists = {"C"};
  std::string text = didl_tag_elements(e);
  // The creator is a single element with the names joined by "; ", while each artist gets an
  // element of its own. Album artists are told apart by their role attribute.
  EXPECT_EQ(text.find("<dc:creator>A; B</dc:creator><upnp:artist>A</upnp:artist><upnp:artist>B</upnp:artist>"
                      "<upnp:artist role=\"AlbumArtist\">C</upnp:artist>"),
            0u);
  e.tags.artists.clear();
  // Zero stands for an unknown track number, and the element is then left out instead of being
  // written as 0.
  e.tags.track_number = 0;
  text = didl_tag_elements(e);
  EXPECT_EQ(text.find("<dc:creator>C</dc:creator><upnp:artist role=\"AlbumArtist\">C</upnp:artist>"), 0u);
  EXPECT_EQ(text.find("originalTrackNumber"), std::string::npos);
}

TEST_F(DidlTest, OptionalTagsFollowTheRequestsCopyOfTheSet) {
  library::LibraryEntry e = entry(lib.bachTracks[0]);
  e.tags.more.edit().publisher = "X";
  e.tags.more.edit().record_label = "X";
  // The set is changed first and the request begun afterwards, because the writer reads the
  // request's copy. Without the second call each case would be written with the previous case's
  // keys.
  auto tags_with = [&](std::vector<std::string> keys) {
    set_optional_tags(keys);
    begin_cds_request();
    return didl_tag_elements(e);
  };
  struct Case {
    std::vector<std::string> keys;
    std::string publisher, label;
    std::string expected;  // the text after the fixed elements
  };
  // Publisher and record label share the "publisher" key: equal values are written once, different
  // ones both, publisher first, and an empty one is skipped. Unknown keys are ignored, and an
  // empty set adds nothing.
  const std::vector<Case> cases = {
      {{"composer"}, "X", "X", "<upnp:author role=\"Composer\">J. S. Bach</upnp:author>"},
      {{"composer", "composerArtist"}, "X", "X",
       "<upnp:author role=\"Composer\">J. S. Bach</upnp:author><upnp:artist role=\"Composer\">J. S. Bach</upnp:artist>"},
      {{"publisher"}, "X", "X", "<dc:publisher>X</dc:publisher>"},
      {{"publisher"}, "X", "Y", "<dc:publisher>X</dc:publisher><dc:publisher>Y</dc:publisher>"},
      {{"publisher"}, "", "Y", "<dc:publisher>Y</dc:publisher>"},
      {{"conductor", "work", "unknownKey"}, "X", "X",
       "<upnp:artist role=\"Conductor\">Karajan</upnp:artist><orvane:Work>Mass in B minor</orvane:Work>"},
      {{}, "X", "X", ""},
  };
  for (const Case& c : cases) {
    e.tags.more.edit().publisher = c.publisher;
    e.tags.more.edit().record_label = c.label;
    const std::string text = tags_with(c.keys);
    const std::string fixed = "<upnp:originalTrackNumber>1</upnp:originalTrackNumber>";
    // The whole remainder after the track number is compared, so an unexpected extra element fails
    // the case just as a missing one does.
    EXPECT_EQ(text.substr(text.find(fixed) + fixed.size()), c.expected) << c.keys.size();
  }
  // A request keeps the set it began with.
  set_optional_tags({"composer"});
  begin_cds_request();
  // This empties the live set without beginning a new request, so the composer must still be
  // written.
  set_optional_tags({});
  EXPECT_NE(didl_tag_elements(e).find("upnp:author"), std::string::npos);
}

TEST_F(DidlTest, LocalFilesSwitchWritesFileUrlsAndCountsThem) {
  set_local_files(true);
  begin_cds_request();
  EXPECT_NE(item(lib.abbeyTracks[0]).find(">file:///music/Abbey/01%20Song.flac</res>"), std::string::npos);
  // Unlike the tag set, this change shows without a new begin_cds_request: the next two items are
  // already counted as http addresses.
  set_local_files(false);
  item(lib.abbeyTracks[1]);
  item(lib.abbeyTracks[2]);
  // Reading the summary also clears the counts, which is why the second call reports none. The
  // order of the two checks matters.
  EXPECT_EQ(res_url_summary(), " addresses=2 http://, 1 file:///");
  EXPECT_EQ(res_url_summary(), " addresses=none");
}

TEST_F(DidlTest, TagContainerClassesByView) {
  // The entry lists two albums, which is where childCount="2" comes from. The id 1 passed below is
  // arbitrary and need not belong to the name.
  const library::ViewEntry e{"Rock", {lib.abbeyAlbum, lib.variousAlbum}};
  const std::vector<std::pair<char, std::string>> classes = {
      {'G', "object.container.genre.musicGenre"}, {'Y', "object.container.storageFolder"},
      {'W', "object.container.storageFolder"},    {'R', "object.container.person.musicArtist"},
      {'C', "object.container.person.musicArtist"}, {'D', "object.container.person.musicArtist"}};
  for (const auto& [letter, cls] : classes) {
    const std::string text = didl_tag_container(*find_tag_view(letter), 1, e);
    EXPECT_NE(text.find("<upnp:class>" + cls + "</upnp:class>"), std::string::npos) << letter;
    EXPECT_EQ(text.find(std::string("<container id=\"") + letter + ":0000000000000001\" parentID=\"" + letter +
                        "\" restricted=\"1\" searchable=\"0\" childCount=\"2\">"),
              0u);
  }
}

// An answer's Result is written already escaped for its envelope; the envelope must hold
// exactly what escaping the plain page there gave, whatever the tags hold.
TEST_F(DidlTest, EnvelopeAnswersAreThePlainPagesEscaped) {
  struct Awkward {
    const char* what;
    std::string text;
  };
  // The last value is ten characters long with dashes in the places of a real date such as
  // 2001-05-06. A check of the shape alone would let it through, so the date element must be
  // escaped as well.
  const std::vector<Awkward> values = {
      {"markup", "<a href=\"x\">&amp;</a>"}, {"quotes", "\"'\"''"},  {"entities", "&lt;&#38;&quot;"},
      {"non-ASCII", "Été – 東京 🎵"},         {"empty", ""},             {"lone ampersand", "&"},
      {"brackets", ">>><<<"},                 {"date-like", "19<9-&1-\"x"}};
  const std::vector<std::string> all_tags = {"composer", "composerArtist", "conductor", "orchestra", "soloists",
                                             "ensemble", "choir", "producer", "publisher", "engineer",
                                             "involvedPeople", "work", "movement", "movementName", "discSubtitle",
                                             "style", "period", "instrument", "recordingDate", "recordingLocation"};
  const std::string abbey_album = "A:" + hex_id(lib.abbeyAlbum);
  const std::vector<std::pair<std::string, SoapArgMap>> requests = {
      {"Browse", {{"ObjectID", "F" + hex_id(lib.abbey)}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "F" + hex_id(lib.abbeyTracks[0])}, {"BrowseFlag", "BrowseMetadata"}}},
      {"Browse", {{"ObjectID", "F"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", abbey_album}, {"BrowseFlag", "BrowseDirectChildren"}, {"StartingIndex", "1"}}},
      {"Browse", {{"ObjectID", "A"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "R"}, {"BrowseFlag", "BrowseDirectChildren"}}},
      {"Browse", {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "dc:title contains \"o\""}}},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "upnp:class derivedfrom \"object.item.audioItem\""}}},
  };
  // The two contexts differ in this flag alone, so a difference between the answers can come from
  // nothing else.
  SoapContext envelope = kCdsContext;
  envelope.forEnvelope = true;
  for (const Awkward& v : values) {
    // Each value starts from a fresh copy of the fixture's index, so nothing from the previous
    // value stays behind.
    auto index = std::make_shared<library::Index>(*lib.index);
    for (uint64_t id : lib.abbeyTracks) {
      library::LibraryEntry& e = index->entries[id];
      e.tags.title = v.text;
      e.tags.artists = {v.text, "B"};
      e.tags.album_artists = {v.text};
      e.tags.album = v.text;
      e.tags.genres = {v.text};
      e.tags.composers = {v.text};
      e.tags.date = v.text;
      e.extras.edit().title_suffix = v.text;
      e.extension = v.text;
      e.path = "/music/" + v.text + ".flac";
      library::MoreTags& m = e.tags.more.edit();
      m.conductors = m.orchestras = m.soloists = m.ensembles = m.choirs = m.producers = m.engineers =
          m.involved_people = m.instruments = {v.text};
      m.work = m.movement = m.movement_name = m.disc_subtitle = m.style = m.period = m.publisher =
          m.recording_date = m.recording_location = v.text;
      // The added "!" keeps the label different from the publisher; equal values would be written
      // once and the second element would go unchecked.
      m.record_label = v.text + "!";
    }
    index->entries[lib.abbey].extras.edit().cover_extension = v.text;
    // Album containers have their own title and artist, and the views are not rebuilt here, so
    // changing the tracks' tags would not reach them.
    index->albums[lib.abbeyAlbum].title = v.text;
    index->albums[lib.abbeyAlbum].artist = v.text;
    library::publish_snapshot(index);
    for (const bool local : {false, true}) {
      set_local_files(local);
      set_optional_tags(local ? all_tags : std::vector<std::string>{"composer"});
      for (const auto& [action, args] : requests) {
        const SoapOutArgs plain = content_directory_dispatch(action, args, kCdsContext);
        const SoapOutArgs escaped = content_directory_dispatch(action, args, envelope);
        // This and the next check stop the test on failure, because the lines after them index the
        // first argument.
        ASSERT_EQ(plain.size(), escaped.size());
        ASSERT_EQ(escaped[0].name, "Result");
        EXPECT_FALSE(plain[0].escaped);
        EXPECT_TRUE(escaped[0].escaped);
        EXPECT_EQ(escaped[0].value, xml_escape(plain[0].value)) << v.what << " " << args.begin()->second;
        // UpdateID follows the snapshot: both answers came from the same one.
        EXPECT_EQ(server_soap_response_xml("ContentDirectory", action, escaped),
                  server_soap_response_xml("ContentDirectory", action, plain))
            << v.what << " " << action << " " << args.begin()->second;
      }
    }
  }
}

// 0 when an XML parser that knows namespaces reads the document.
int xmllint_status(const std::string& doc) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/cds_didl_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return -1;
  const std::string path = std::string(dir_template) + "/answer.xml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before xmllint opens it.
  std::ofstream(path) << doc;
  // A missing xmllint also gives a nonzero status, so the callers fail instead of passing
  // unchecked.
  const int rc = std::system(("xmllint --noout " + path + " 2>&1").c_str());
  std::remove(path.c_str());
  rmdir(dir_template);
  return rc;
}

// Tags with control bytes in them (a bell, a vertical tab, a unit separator) still give
// answers an XML parser reads, in both forms of the page: such a tag once made a folder,
// and the whole Artists view, unreadable to control points.
TEST_F(DidlTest, ControlBytesInTagsLeaveTheAnswersReadable) {
  auto index = std::make_shared<library::Index>(*lib.index);
  library::LibraryEntry& e = index->entries[lib.variousTracks[0]];
  e.tags.title = "Bell\x07Ring\x0bTab\tEnd\x1f";
  e.tags.artists = {"Odd\x01One"};
  // The explicit length of 9 keeps the zero byte and the text after it; built from the literal
  // alone, the string would end at "Nul".
  e.tags.album = std::string("Nul\0Album", 9);
  // The Artists view is built from the tags, so it has to be rebuilt before publishing for the
  // changed artist name to appear under "R".
  library::build_tag_views(*index, index->albums, index->album_order, index->views);
  library::publish_snapshot(index);
  SoapContext envelope = kCdsContext;
  envelope.forEnvelope = true;
  struct Request {
    std::string action;
    SoapArgMap args;
    std::string shows;
  };
  // The control bytes are dropped and the text around them closes up, but the tab stays because
  // XML allows it. The expected text also keeps an empty yet well-formed answer from passing.
  const std::vector<Request> requests = {
      {"Browse", {{"ObjectID", "F" + hex_id(lib.various)}, {"BrowseFlag", "BrowseDirectChildren"}}, "BellRingTab\tEnd"},
      {"Browse", {{"ObjectID", "F" + hex_id(lib.variousTracks[0])}, {"BrowseFlag", "BrowseMetadata"}}, "NulAlbum"},
      {"Browse", {{"ObjectID", "R"}, {"BrowseFlag", "BrowseDirectChildren"}}, "OddOne"},
      {"Search", {{"ContainerID", "0"}, {"SearchCriteria", "dc:title contains \"bell\""}}, "BellRing"},
  };
  for (const Request& r : requests) {
    for (const SoapContext& ctx : {kCdsContext, envelope}) {
      const std::string answer =
          server_soap_response_xml("ContentDirectory", r.action, content_directory_dispatch(r.action, r.args, ctx));
      EXPECT_EQ(xmllint_status(answer), 0) << answer;
      EXPECT_NE(answer.find(r.shows), std::string::npos) << answer;
    }
  }
}

// Every kind of object in one document, checked by an XML parser that knows namespaces.
TEST_F(DidlTest, WholeAnswersAreWellFormedNamespacedXml) {
  set_optional_tags({"composer", "conductor", "work", "publisher", "instrument"});
  std::string doc = kDidlPrologue;
  for (const std::string id : {"0", "F", "A", "R", "G", "Y", "D", "W"}) {
    const CdsAnswer a = browse(id, "BrowseDirectChildren");
    // Each page is a complete document, so its prologue and epilogue are cut off before joining.
    // Otherwise the result would have several roots and no parser would accept it.
    doc += a.result.substr(std::string(kDidlPrologue).size(),
                           a.result.size() - std::string(kDidlPrologue).size() - std::string(kDidlEpilogue).size());
  }
  for (uint64_t t : {lib.abbeyTracks[0], lib.variousTracks[0], lib.variousTracks[1], lib.bachTracks[0]})
    doc += item(t);
  doc += kDidlEpilogue;
  EXPECT_EQ(xmllint_status(doc), 0) << doc;
}

}  // namespace
