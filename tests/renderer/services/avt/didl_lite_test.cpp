#include "renderer/services/didl_lite.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const char* kUri = "http://192.168.1.5:9400/media/00000000000000a1.flac";

// The shapes control points send, from full media-server items to bare titles.
TEST(ParseDidlMetadata, ControlPointStyles) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string title, artist, album, art, type;
    bool hasDuration;
    double duration;
  } cases[] = {
      {"full item from a media server",
       "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
       "<item id=\"a1\" parentID=\"a\" restricted=\"1\"><dc:title>Song &amp; Dance</dc:title>"
       "<dc:creator>Creator</dc:creator><upnp:artist role=\"Performer\">Artist</upnp:artist>"
       "<upnp:album>Album</upnp:album><upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://h/art/1.jpg</upnp:albumArtURI>"
       "<res size=\"123\" duration=\"0:03:25.000\" "
       "protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000\">" +
           std::string(kUri) +
           "</res><upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>",
       "Song & Dance", "Artist", "Album", "http://h/art/1.jpg", "audio/flac", true, 205},
      {"creator only, no res",
       "<DIDL-Lite><item><dc:title>T</dc:title><dc:creator>B</dc:creator></item></DIDL-Lite>",
       "T", "B", "", "", "", false, 0},
      {"res without attributes",
       "<DIDL-Lite><item><dc:title>T</dc:title><res>" + std::string(kUri) + "</res></item></DIDL-Lite>",
       "T", "", "", "", "", false, 0},
      {"wildcard MIME type",
       "<item><dc:title>T</dc:title><res protocolInfo=\"http-get:*:*:*\" duration=\"1:02:03\">x</res></item>",
       "T", "", "", "", "", true, 3723},
      {"protocolInfo with only three fields",
       "<item><dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/wav\">x</res></item>",
       "T", "", "", "", "audio/wav", false, 0},
      {"self-closing res with attributes",
       "<item><dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"0:00:10\"/></item>",
       "T", "", "", "", "audio/mpeg", true, 10},
  };
  for (const auto& c : cases) {
    TrackMetadata md = parse_didl_metadata(c.metadata, kUri);
    EXPECT_EQ(md.uri, kUri) << c.name;
    EXPECT_EQ(md.title, c.title) << c.name;
    EXPECT_EQ(md.artist, c.artist) << c.name;
    EXPECT_EQ(md.album, c.album) << c.name;
    EXPECT_EQ(md.albumArtURI, c.art) << c.name;
    EXPECT_EQ(md.contentType, c.type) << c.name;
    EXPECT_EQ(md.hasDuration, c.hasDuration) << c.name;
    EXPECT_EQ(md.duration, c.duration) << c.name;
  }
}

TEST(ParseDidlMetadata, PicksTheResForTheUriElseTheFirst) {
  const std::string two =
      "<item><dc:title>T</dc:title>"
      "<res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"0:00:30\">http://h/low.mp3</res>"
      "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:04:00\">http://h/t.flac?a=1&amp;b=2</res></item>";
  TrackMetadata second = parse_didl_metadata(two, "http://h/t.flac?a=1&b=2");
  EXPECT_EQ(second.contentType, "audio/flac");
  EXPECT_EQ(second.duration, 240);
  TrackMetadata first = parse_didl_metadata(two, "http://h/other.flac");
  EXPECT_EQ(first.contentType, "audio/mpeg");
  EXPECT_EQ(first.duration, 30);
}

TEST(ParseDidlMetadata, TitleFromTheFileNameWithoutMetadata) {
  EXPECT_EQ(parse_didl_metadata("", "http://h/music/Song.flac?sid=7").title, "Song.flac");
  EXPECT_EQ(parse_didl_metadata("", "http://h/music/").title, "http://h/music/");
  EXPECT_EQ(parse_didl_metadata("<item><upnp:artist>A</upnp:artist></item>", "http://h/a%20b.wav").title,
            "a%20b.wav");
}

TEST(ProtocolInfoFor, PerFormat) {
  const std::string flags = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  struct Case {
    const char* uri;
    const char* type;
    std::string expected;
  } cases[] = {
      {"http://h/track.MP3", "", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;" + flags},
      {"http://h/track.flac", "", "http-get:*:audio/flac:" + flags},
      {"http://h/track.wav", "", "http-get:*:audio/wav:" + flags},
      {"http://h/track.aif", "", "http-get:*:audio/x-aiff:" + flags},
      {"http://h/track.aiff", "", "http-get:*:audio/x-aiff:" + flags},
      {"http://h/track.m4a", "", "http-get:*:audio/mp4:" + flags},
      {"http://h/track.aac", "", "http-get:*:audio/aac:" + flags},
      {"http://h/track.ogg", "", "http-get:*:audio/ogg:" + flags},
      {"http://h/track.dsf", "", "http-get:*:audio/x-dsd:" + flags},
      {"http://h/track.dff", "", "http-get:*:audio/x-dsd:" + flags},
      {"http://h/track.flac?x=a.mp3", "", "http-get:*:audio/flac:" + flags},
      {"http://h/stream", "", "http-get:*:audio/*:" + flags},
      {"http://h/track.opus", "", "http-get:*:audio/*:" + flags},
      {"http://h/track.wav", "audio/x-flac", "http-get:*:audio/x-flac:" + flags},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol_info_for(c.uri, c.type), c.expected) << c.uri;
}

TEST(FormatHms, RoundsAndClamps) {
  struct Case {
    double s;
    const char* out;
  } cases[] = {{205.4, "0:03:25"}, {3 * 3600 + 300, "3:05:00"}, {-3, "0:00:00"},
               {59.5, "0:01:00"},  {0, "0:00:00"},             {1e12, "596523:14:07"}};
  for (const auto& c : cases) EXPECT_EQ(format_hms(c.s), c.out) << c.s;
}

TEST(DidlItemXml, RebuildsAMinimalEscapedItem) {
  EXPECT_EQ(didl_item_xml(std::nullopt), "");
  TrackMetadata md;
  md.uri = "http://h/a.flac";
  EXPECT_EQ(didl_item_xml(md), "");  // no title

  md.title = "Title";
  const std::string bare = didl_item_xml(md);
  EXPECT_EQ(bare.find("upnp:artist"), std::string::npos);
  EXPECT_EQ(bare.find("upnp:album"), std::string::npos);
  EXPECT_NE(bare.find("<res protocolInfo=\"http-get:*:audio/flac:"), std::string::npos);
  EXPECT_NE(bare.find("</res><upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>"),
            std::string::npos);

  md.title = "A & <B>";
  md.artist = "X\"Y";
  md.album = "Al";
  md.albumArtURI = "http://h/c.jpg?a=1&b=2";
  md.uri = "http://h/a.flac?x=1&y=2";
  md.hasDuration = true;
  md.duration = 205;
  EXPECT_EQ(didl_item_xml(md),
            "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
            "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>A &amp; &lt;B&gt;</dc:title>"
            "<upnp:artist>X&quot;Y</upnp:artist><dc:creator>X&quot;Y</dc:creator>"
            "<upnp:album>Al</upnp:album><upnp:albumArtURI>http://h/c.jpg?a=1&amp;b=2</upnp:albumArtURI>"
            "<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000\" "
            "duration=\"0:03:25\">http://h/a.flac?x=1&amp;y=2</res>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>");
  // What we write, we read back.
  TrackMetadata back = parse_didl_metadata(didl_item_xml(md), md.uri);
  EXPECT_EQ(back.title, md.title);
  EXPECT_EQ(back.artist, md.artist);
  EXPECT_EQ(back.duration, 205);
  EXPECT_EQ(back.contentType, "audio/flac");
}

TEST(SplitUriQuery, CutsAtTheFirstQuestionMark) {
  EXPECT_EQ(split_uri_query("http://h/t.flac?a=1?b"), "http://h/t.flac");
}

TEST(SinkProtocolInfo, ListBySwitch) {
  Config cfg;
  std::string full = sink_protocol_info(cfg);
  EXPECT_EQ(std::count(full.begin(), full.end(), ',') + 1, 19);
  EXPECT_EQ(full.rfind("http-get:*:audio/flac:*,", 0), 0u);
  EXPECT_EQ(full.find(' '), std::string::npos);
  cfg.compatibleProtocolInfo = true;
  EXPECT_EQ(sink_protocol_info(cfg),
            "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*");
}

}  // namespace
