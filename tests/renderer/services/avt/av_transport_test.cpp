/*
 * Sends SOAP requests to the AVTransport service and checks the fault code, the answer and the
 * calls that reach a fake engine. Each test puts FakeNeighbours in place first, sets its status
 * and results, then calls run, which wraps the arguments in an envelope and turns a thrown
 * SoapFault into its code. The service keeps its tracks in the shared player state store, so
 * several tests issue actions in sequence and read that store to see what a success changed or a
 * fault left alone.
 */
#include "renderer/services/av_transport.h"

#include <gtest/gtest.h>

#include "renderer/services/player_events.h"
#include "tests/renderer/services/avt/fake_neighbours.h"

namespace {

// The arguments go into the envelope as they are, so callers must escape any text that is not
// meant as XML.
std::string body(const std::string& action, const std::string& args) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" +
         args + "</u:" + action + "></s:Body></s:Envelope>";
}

// The fault code, or 0 when the action answered.
int32_t run(const std::string& action, const std::string& args = "", SoapArgs* out = nullptr,
            const Config& cfg = Config{}) {
  try {
    SoapArgs r = avtransport_dispatch(cfg, action, body(action, args));
    // The output is filled only on success; after a fault the caller's map still holds its earlier
    // content.
    if (out) *out = r;
    return 0;
  } catch (const SoapFault& f) {
    return f.code;
  }
}

// With no title the metadata element is sent empty, and the service then has no content type,
// duration or title to work with.
std::string set_uri_args(const std::string& uri, const std::string& title = "") {
  std::string md;
  if (!title.empty()) {
    // The DIDL-Lite document travels as escaped text inside the SOAP element, so it is unescaped
    // once before it is parsed. A title that contains an ampersand therefore has to be escaped
    // twice by the caller.
    md = "&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;" + title +
         "&lt;/dc:title&gt;&lt;res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:03:00\"&gt;" + uri +
         "&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  }
  return "<CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData>" + md + "</CurrentURIMetaData>";
}

// action x engine state -> fault code (0: answered) and the engine requests it made.
TEST(AvTransport, StateTable) {
  // The same engine answer means different faults by action: -1 is 701 for Play and Pause but 710
  // for Seek, where -2 gives 701 and -3 gives 711. For Next, 0 is the failing answer. An unknown
  // action gives 401. A missing or empty current URI, one with a line break, or a file URI naming
  // another host gives 402 before the engine is called.
  struct Case {
    const char* action;
    std::string args;
    int32_t state;
    int32_t engineResult;  // play/pause/next/seek answer of the engine
    int32_t fault;
    std::vector<std::string> calls;
  } cases[] = {
      {"Play", "", 0, 0, 0, {"play"}},
      {"Play", "", 3, -1, 701, {"play"}},
      {"Pause", "", 2, 0, 0, {"pause"}},
      {"Pause", "", 0, -1, 701, {"pause"}},
      {"Stop", "", 2, 0, 0, {"stop"}},
      {"Stop", "", 0, 0, 0, {"stop"}},
      {"Next", "", 2, 0, 701, {"next"}},
      {"Previous", "", 0, 0, 0, {}},
      {"Previous", "", 2, 0, 0, {"stop", "play"}},
      {"Previous", "", 3, 0, 0, {"stop", "play"}},
      {"Seek", "<Unit>REL_TIME</Unit><Target>0:00:10</Target>", 2, 0, 0, {"seek"}},
      {"Seek", "<Unit>REL_TIME</Unit><Target>0:00:10</Target>", 0, -2, 701, {"seek"}},
      {"Seek", "<Unit>REL_TIME</Unit><Target>9:00:00</Target>", 2, -3, 711, {"seek"}},
      {"Seek", "<Unit>REL_TIME</Unit><Target>0:00:10</Target>", 2, -1, 710, {"seek"}},
      {"SetPlayMode", "<NewPlayMode>SHUFFLE</NewPlayMode>", 2, 0, 0, {}},
      {"Record", "", 0, 0, 401, {}},
      {"", "", 0, 0, 401, {}},
      {"GetTransportInfo", "", 1, 0, 0, {}},
      {"GetDeviceCapabilities", "", 0, 0, 0, {}},
      {"GetTransportSettings", "", 0, 0, 0, {}},
      {"GetCurrentTransportActions", "", 3, 0, 0, {}},
      {"SetAVTransportURI", "<CurrentURI></CurrentURI>", 0, 0, 402, {}},
      {"SetAVTransportURI", "", 0, 0, 402, {}},
      {"SetAVTransportURI", "<CurrentURI>http://h/a\r\nX: y</CurrentURI>", 0, 0, 402, {}},
      {"SetAVTransportURI", "<CurrentURI>file://otherhost/share/a.flac</CurrentURI>", 0, 0, 402, {}},
      {"SetAVTransportURI", "<CurrentURI>file:///music/a.flac</CurrentURI>", 0, 0, 0,
       {"set_current file:///music/a.flac  0"}},
      {"SetNextAVTransportURI", "<NextURI>http://h/b\nX</NextURI>", 2, 0, 402, {}},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps the calls recorded for one row out of the next comparison.
    FakeNeighbours fake;
    fake.status.state = c.state;
    // One value feeds all four results, since a row uses just the one that belongs to its action.
    fake.playResult = fake.pauseResult = fake.seekResult = c.engineResult;
    fake.nextResult = c.engineResult;
    EXPECT_EQ(run(c.action, c.args), c.fault) << c.action << " in state " << c.state << " " << c.args;
    EXPECT_EQ(fake.calls, c.calls) << c.action << " in state " << c.state;
  }
}

TEST(AvTransport, DacProblemRefusesPlayAndSetUriWithoutTouchingTheEngine) {
  for (const char* action : {"Play", "SetAVTransportURI"}) {
    FakeNeighbours fake;
    fake.dacError = "DAC not connected";
    try {
      // This calls the dispatcher directly because run would drop the fault's text, which must be
      // the DAC message unchanged.
      avtransport_dispatch(Config{}, action, body(action, set_uri_args("http://h/a.flac")));
      // ADD_FAILURE does not throw or return, so the checks below still run for this action.
      ADD_FAILURE() << action << " was not refused";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 701);
      EXPECT_STREQ(f.what(), "DAC not connected");
    }
    EXPECT_TRUE(fake.calls.empty()) << action;
    // The refusal must come before the URI is stored, not just before the engine is asked.
    EXPECT_EQ(player_state_copy(player_state_store()).currentUri, "");
  }
}

TEST(AvTransport, SeekTargets) {
  // A fraction may be decimal or a quotient: .5 adds 500 ms and .1/4 adds 250 ms. Minutes and
  // seconds must be below 60, and a bare number of seconds is refused. The largest time that fits
  // is just under 2147483648 ms: 596:31:24 is 2147484 s, or 2147484000 ms, and is too long. The
  // huge hour count must be refused too, not wrapped to a small position.
  struct Case {
    std::string args;
    int32_t fault;
    uint32_t ms;
  } cases[] = {
      {"<Unit>REL_TIME</Unit><Target>0:01:30</Target>", 0, 90000},
      {"<Unit>ABS_TIME</Unit><Target>0:01:30.5</Target>", 0, 90500},
      {"<Unit>REL_TIME</Unit><Target>0:01:30.1/4</Target>", 0, 90250},
      {"<Target>1:00:00</Target>", 0, 3600000},  // no unit is REL_TIME
      {"<Unit>TRACK_NR</Unit><Target>1</Target>", 0, 0},
      {"<Unit>TRACK_NR</Unit><Target>2</Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target>0:61:00</Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target>0:00:60</Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target>90</Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target></Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target>abc</Target>", 711, 0},
      // Past 2^31 ms the position would read as the engine's in-buffer flag.
      {"<Unit>REL_TIME</Unit><Target>596:31:24</Target>", 711, 0},
      {"<Unit>REL_TIME</Unit><Target>4294967295:00:00</Target>", 711, 0},
      {"<Unit>FRAME</Unit><Target>10</Target>", 710, 0},
  };
  for (const auto& c : cases) {
    FakeNeighbours fake;
    fake.status.state = 2;
    EXPECT_EQ(run("Seek", c.args), c.fault) << c.args;
    if (c.fault == 0) {
      // The size is asserted first, because reading seeks[0] from an empty list would be
      // undefined.
      ASSERT_EQ(fake.seeks.size(), 1u) << c.args;
      EXPECT_EQ(fake.seeks[0], c.ms) << c.args;
    } else {
      // A bad target or unit is refused by the service itself, so no seek reaches the engine.
      EXPECT_TRUE(fake.seeks.empty()) << c.args;
    }
  }
}

TEST(AvTransport, SetUriThenQueueThenNextMovesTheTransport) {
  FakeNeighbours fake;
  ASSERT_EQ(run("SetAVTransportURI", set_uri_args("http://h/a.flac", "A&amp;amp;B")), 0);
  // The content type comes from protocolInfo, and 0:03:00 is passed on as 180000 ms.
  EXPECT_EQ(fake.calls.back(), "set_current http://h/a.flac audio/flac 180000");
  ASSERT_EQ(run("SetNextAVTransportURI", "<NextURI>http://h/b.flac</NextURI>"), 0);
  // Without metadata the type is empty and the duration 0, which leaves two spaces in the recorded
  // call.
  EXPECT_EQ(fake.calls.back(), "set_next http://h/b.flac  0");

  SoapArgs media;
  ASSERT_EQ(run("GetMediaInfo", "", &media), 0);
  EXPECT_EQ(media["NrTracks"], "2");
  EXPECT_EQ(media["CurrentURI"], "http://h/a.flac");
  EXPECT_EQ(media["NextURI"], "http://h/b.flac");
  EXPECT_EQ(media["MediaDuration"], "0:03:00");
  // One level of escaping is gone, and what remains is valid inside the DIDL-Lite text.
  EXPECT_NE(media["CurrentURIMetaData"].find("<dc:title>A&amp;B</dc:title>"), std::string::npos);
  // A track sent without metadata gets its title from the last part of its URI.
  EXPECT_NE(media["NextURIMetaData"].find("<dc:title>b.flac</dc:title>"), std::string::npos);

  // Next makes the queued track current and counts it. The engine's event for the same move
  // follows, so Track must read 2 below and not 3.
  ASSERT_EQ(run("Next"), 0);
  // The engine's own "moved on" event for the same move must not count it again.
  avt_track_advanced();
  SoapArgs pos;
  fake.status.state = 2;
  // Times are cut to whole seconds: 61400 ms reads 0:01:01, and 200000 ms reads 0:03:20.
  fake.status.position = 61400;
  fake.status.duration = 200000;
  ASSERT_EQ(run("GetPositionInfo", "", &pos), 0);
  EXPECT_EQ(pos["Track"], "2");
  EXPECT_EQ(pos["TrackURI"], "http://h/b.flac");
  EXPECT_EQ(pos["RelTime"], "0:01:01");
  EXPECT_EQ(pos["AbsTime"], "0:01:01");
  EXPECT_EQ(pos["TrackDuration"], "0:03:20");  // from the engine: no duration in the metadata
  EXPECT_EQ(pos["RelCount"], "2147483647");
  EXPECT_EQ(pos["AbsCount"], "2147483647");

  // An empty next URI is valid and clears the queue, unlike an empty current URI, which is
  // refused.
  ASSERT_EQ(run("SetNextAVTransportURI", "<NextURI></NextURI>"), 0);
  EXPECT_EQ(fake.calls.back(), "set_next   0");
  EXPECT_EQ(player_state_copy(player_state_store()).numberOfTracks, 1);
}

TEST(AvTransport, SameTrackRestartsInPlaceOnlyWhilePlayingOrPaused) {
  // The rows cover three conditions: the state is 2 or 3, the URI or else a non-empty title
  // matches, and the engine accepts the seek. If one fails, the track is loaded afresh with
  // set_current.
  struct Case {
    int32_t state;
    std::string first, second, title;
    int32_t seekResult;
    bool inPlace;
  } cases[] = {
      {2, "http://h/a.flac", "http://h/a.flac", "T", 0, true},
      {3, "http://h/a.flac", "http://h/a.flac", "", 0, true},
      {0, "http://h/a.flac", "http://h/a.flac", "T", 0, false},
      {1, "http://h/a.flac", "http://h/a.flac", "T", 0, false},
      {2, "http://h/a.flac", "http://h/a.flac", "T", -1, false},
      {2, "http://h/a.flac?t=1", "http://h/a.flac?t=2", "T", 0, true},   // same title
      {2, "http://h/a.flac?t=1", "http://h/a.flac?t=2", "U", 0, false},  // another title
      {2, "http://h/a.flac?t=1", "http://h/a.flac?t=2", "", 0, false},   // no title to compare
  };
  for (const auto& c : cases) {
    FakeNeighbours fake;
    ASSERT_EQ(run("SetAVTransportURI", set_uri_args(c.first, "T")), 0);
    ASSERT_EQ(run("SetNextAVTransportURI", "<NextURI>http://h/n.flac</NextURI>"), 0);
    // The setup calls are dropped so that the last recorded call belongs to the second
    // SetAVTransportURI.
    fake.calls.clear();
    fake.status.state = c.state;
    fake.seekResult = c.seekResult;
    ASSERT_EQ(run("SetAVTransportURI", set_uri_args(c.second, c.title)), 0);
    const std::string label = std::to_string(c.state) + " " + c.second + " " + c.title;
    PlayerState s = player_state_copy(player_state_store());
    // The new URI is stored even for a restart in place, so a changed query string is not lost.
    EXPECT_EQ(s.currentUri, c.second) << label;
    // Searching backwards from position 0 matches only at the start, which makes this a prefix
    // test.
    bool setCurrent = !fake.calls.empty() && fake.calls.back().rfind("set_current", 0) == 0;
    EXPECT_EQ(setCurrent, !c.inPlace) << label;
    // A restart in place keeps the queued track; a fresh load discards it.
    EXPECT_EQ(s.nextUri, c.inPlace ? "http://h/n.flac" : "") << label;
    if (c.inPlace) {
      ASSERT_EQ(fake.seeks.size(), 1u) << label;
      // The top bit is the in-buffer flag and the other 31 bits are the position, here 0 ms.
      EXPECT_EQ(fake.seeks[0], 0x80000000u) << label;
    }
  }
}

TEST(AvTransport, GettersDescribeTheTransport) {
  FakeNeighbours fake;
  fake.status.state = 1;
  SoapArgs info;
  ASSERT_EQ(run("GetTransportInfo", "", &info), 0);
  // The whole map is compared, so an extra or missing field in the answer fails too.
  EXPECT_EQ(info, (SoapArgs{{"CurrentSpeed", "1"},
                            {"CurrentTransportState", "TRANSITIONING"},
                            {"CurrentTransportStatus", "OK"}}));
  fake.status.state = 0;
  // The failure shows in the status field alone, while the state still reads STOPPED.
  fake.status.failed = 1;
  ASSERT_EQ(run("GetTransportInfo", "", &info), 0);
  EXPECT_EQ(info["CurrentTransportState"], "STOPPED");
  EXPECT_EQ(info["CurrentTransportStatus"], "ERROR_OCCURRED");

  SoapArgs media, pos, actions;
  ASSERT_EQ(run("GetMediaInfo", "", &media), 0);
  ASSERT_EQ(run("GetPositionInfo", "", &pos), 0);
  // The two answers write a zero duration differently, with two hour digits here and one in the
  // position info.
  EXPECT_EQ(media["MediaDuration"], "00:00:00");
  EXPECT_EQ(pos["TrackDuration"], "0:00:00");
  EXPECT_EQ(media["NextURIMetaData"], "");
  ASSERT_EQ(run("GetCurrentTransportActions", "", &actions), 0);
  EXPECT_EQ(actions["Actions"], "Play,Stop,Pause,Seek,Next,Previous");

  auto snap = avt_state_snapshot();
  // The count pins the set of variables in the snapshot; adding one means changing this number.
  EXPECT_EQ(snap.size(), 10u);
  EXPECT_EQ(snap["TransportState"], "STOPPED");
  EXPECT_EQ(snap["NumberOfTracks"], "1");
}

TEST(AvTransport, FaultLeavesStateAsItWas) {
  FakeNeighbours fake;
  ASSERT_EQ(run("SetAVTransportURI", set_uri_args("http://h/a.flac", "T")), 0);
  fake.calls.clear();
  EXPECT_EQ(run("SetAVTransportURI", "<CurrentURI></CurrentURI>"), 402);
  // The second fault has a valid URI and metadata, so it checks that the DAC test comes before
  // both are stored.
  fake.dacError = "Need to setup DAC";
  EXPECT_EQ(run("SetAVTransportURI", set_uri_args("http://h/b.flac", "U")), 701);
  EXPECT_EQ(player_state_copy(player_state_store()).currentUri, "http://h/a.flac");
  // Metadata is kept by URI, so an entry for the refused track would show that it was saved too
  // early.
  EXPECT_FALSE(track_metadata_for(player_state_store(), "http://h/b.flac"));
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
