/*
 * Calls the OpenHome services directly in the test process, with the engine and the DAC replaced
 * by fakes. Requests go through openhome_dispatch as bare action elements, and a test compares the
 * whole set of answered arguments or the fault code. The fakes supply the status that the services
 * read and record the volume and mute commands they send. Playlist, player state and pending
 * events are shared by the whole process, so each test starts by resetting the playlist and
 * draining the events. The last test reads the same values as GENA does, with openHome on and off.
 */
#include "renderer/services/openhome_services.h"

#include <gtest/gtest.h>

#include <cstring>

#include "renderer/services/av_transport.h"
#include "renderer/services/didl_lite.h"
#include "renderer/services/openhome_playlist.h"
#include "renderer/services/player_events.h"
#include "renderer/upnp/gena_notify.h"
#include "tests/renderer/services/avt/fake_neighbours.h"
#include "tests/renderer/services/openhome/playlist_reset.h"
#include "tests/support/temp_dir.h"

namespace {

// Tests change fake.status to set what the engine reports and read volumes and mutes to see what
// it was told. The two are not linked: a recorded volume does not alter the reported one.
struct OpenHomeServices : ::testing::Test {
  FakeNeighbours fake;
  testsupport::TempDir dir;
  Config cfg;
  std::vector<int32_t> volumes;
  std::vector<uint32_t> mutes;
  // Read by the hooks at the moment they are called, so a test can take the DAC away between two
  // requests.
  bool dacProblem = false;

  void SetUp() override {
    cfg.openHome = true;
    reset_playlist(dir.file("Playlist.xml"));
    playlist_state().roomName = "Lounge";
    playlist_state().imageUri = "http://10.0.0.2:8300/renderer/images/Orvane-icon-335.png";
    // The hooks capture this fixture, so what they record belongs to the test that is running.
    NeighbourCalls& c = neighbour_calls();
    c.engine_set_volume = [this](int32_t v) { volumes.push_back(v); };
    c.engine_set_mute = [this](uint32_t m) { mutes.push_back(m); };
    c.dac_problem = [this] { return dacProblem; };
    c.renderer_display_name = [this](const std::string& n) { return dacProblem ? n + " [No DAC]" : n; };
    // Takes whatever change bits earlier work left pending, so that a test that checks the bits
    // sees only those of its own actions.
    uint32_t drained = 0;
    player_events_take(drained, 0);
  }
  // The fault code, 0 when answered.
  int32_t call(const std::string& service, const std::string& action, const std::string& args = "",
               SoapArgs* out = nullptr) {
    // Turns a SoapFault into its code, so that tables can list answers and faults side by side. On
    // a fault out is left as it was; any other exception goes on to the test framework.
    try {
      SoapArgs r = openhome_dispatch(cfg, service, action, "<u:" + action + ">" + args + "</u:" + action + ">");
      if (out) *out = r;
      return 0;
    } catch (const SoapFault& f) {
      return f.code;
    }
  }
  // For actions that must succeed. After a fault the expectation fails and the result is empty,
  // and the test carries on.
  SoapArgs answer(const std::string& service, const std::string& action, const std::string& args = "") {
    SoapArgs out;
    EXPECT_EQ(call(service, action, args, &out), 0) << service << "#" << action;
    return out;
  }
  // Sets the engine's status only. No playlist entry or URI is started by it, so the track
  // counters stay where they are.
  void playing(const char* codec, int32_t rate, int32_t bits) {
    fake.status.state = kStatePlaying;
    std::strncpy(fake.status.codec, codec, sizeof fake.status.codec - 1);
    fake.status.rate = rate;
    fake.status.sourceBits = bits;
    // Times are in milliseconds and chosen so that rounding would show: 183999 must be answered as
    // 183 and 61500 as 61.
    fake.status.duration = 183999;
    fake.status.position = 61500;
  }
};

TEST_F(OpenHomeServices, ProductFollowsTheDac) {
  const std::string image = playlist_state().imageUri;
  EXPECT_EQ(answer("Product", "Product"), (SoapArgs{{"ImageUri", image}, {"Info", ""},
                                                    {"Name", "Orvane Lumetra Network Renderer"},
                                                    {"Room", "Lounge"}, {"Url", ""}}));
  EXPECT_EQ(answer("Product", "Standby")["Value"], "false");
  dacProblem = true;
  EXPECT_EQ(answer("Product", "Product")["Room"], "Lounge [No DAC]");
  // SetStandby is accepted without effect. Standby stays true because it follows the DAC problem
  // and not what a control point asks for.
  EXPECT_EQ(answer("Product", "SetStandby", "<Value>false</Value>"), SoapArgs{});
  EXPECT_EQ(answer("Product", "Standby")["Value"], "true");
  EXPECT_EQ(answer("Product", "Manufacturer"),
            (SoapArgs{{"ImageUri", image}, {"Info", ""}, {"Name", "Orvane Audio"}, {"Url", ""}}));
  EXPECT_EQ(answer("Product", "Model"), (SoapArgs{{"ImageUri", image},
                                                  {"Info", "Bit-perfect network audio renderer"},
                                                  {"Name", "Orvane Lumetra Network Renderer"},
                                                  {"Url", ""}}));
}

TEST_F(OpenHomeServices, OneSourceCalledPlaylist) {
  // One request for the Product service with its outcome. The expected arguments are compared only
  // where fault is 0.
  struct Case {
    const char* action;
    const char* args;
    int32_t fault;
    SoapArgs out;
  } cases[] = {
      {"SourceCount", "", 0, {{"Value", "1"}}},
      {"SourceIndex", "", 0, {{"Value", "0"}}},
      {"SourceXml", "", 0,
       {{"Value", "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type><Visible>true</Visible></Source>"
                  "</SourceList>"}}},
      {"SetSourceIndex", "<Value>0</Value>", 0, {}},
      {"SetSourceIndex", "<Value>1</Value>", 800, {}},
      {"SetSourceIndex", "<Value>zero</Value>", 0, {}},
      {"SetSourceIndexByName", "<Value>Playlist</Value>", 0, {}},
      {"SetSourceIndexByName", "<Value>playlist</Value>", 800, {}},
      {"Source", "<Index>0</Index>", 0,
       {{"Name", "Playlist"}, {"SystemName", "Playlist"}, {"Type", "Playlist"}, {"Visible", "true"}}},
      {"Source", "<Index>1</Index>", 800, {}},
      {"Attributes", "", 0, {{"Value", "Info Time Volume"}}},
      {"SourceXmlChangeCount", "", 0, {{"Value", "0"}}},
      {"Sources", "", 401, {}},
  };
  // Index 0 is the one source there is and 1 gives fault 800. A text that is no number is read as
  // 0 and so accepted. Names must match in upper and lower case, so playlist is refused, and an
  // action that does not exist gives 401.
  for (const auto& c : cases) {
    SoapArgs out;
    EXPECT_EQ(call("Product", c.action, c.args, &out), c.fault) << c.action << " " << c.args;
    if (c.fault == 0) {
      EXPECT_EQ(out, c.out) << c.action << " " << c.args;
    }
  }
}

TEST_F(OpenHomeServices, InfoAndTimeReportThePlayingTrack) {
  // With nothing playing the numbers are 0 and the codec is empty, and Lossless is false.
  EXPECT_EQ(answer("Info", "Details"), (SoapArgs{{"BitDepth", "0"}, {"BitRate", "0"}, {"CodecName", ""},
                                                 {"Duration", "0"}, {"Lossless", "false"}, {"SampleRate", "0"}}));
  playing("FLAC", 96000, 24);
  // The bit rate is worked out from the sample rate, the depth and two channels: 96000 times 24
  // times 2 is 4608000.
  EXPECT_EQ(answer("Info", "Details"), (SoapArgs{{"BitDepth", "24"}, {"BitRate", "4608000"}, {"CodecName", "FLAC"},
                                                 {"Duration", "183"}, {"Lossless", "true"}, {"SampleRate", "96000"}}));
  // TrackCount is still 0 although the engine reports playing, because no track has been started
  // through the playlist or the transport.
  EXPECT_EQ(answer("Time", "Time"), (SoapArgs{{"Duration", "183"}, {"Seconds", "61"}, {"TrackCount", "0"}}));
  for (const char* lossy : {"MP3", "AAC", "Ogg Vorbis"}) {
    // Clears the longer name left by the case before, so that nothing of it can remain behind a
    // shorter one.
    std::memset(fake.status.codec, 0, sizeof fake.status.codec);
    playing(lossy, 44100, 16);
    EXPECT_EQ(answer("Info", "Details")["Lossless"], "false") << lossy;
  }
  // Three tracks started from the playlist.
  for (const char* uri : {"http://h/1.flac", "http://h/2.flac"})
    ohm_playlist_action(cfg, "Insert", {{"AfterId", "0"}, {"Uri", uri}, {"Metadata", ""}});
  // Starts 1, then 2, then 1 again. The counters count starts, not different tracks, so the repeat
  // brings them to 3.
  ohm_playlist_action(cfg, "SeekId", {{"Value", "1"}});
  ohm_playlist_action(cfg, "SeekId", {{"Value", "2"}});
  ohm_playlist_action(cfg, "SeekId", {{"Value", "1"}});
  EXPECT_EQ(answer("Info", "Counters"), (SoapArgs{{"DetailsCount", "3"}, {"MetatextCount", "0"}, {"TrackCount", "3"}}));
  EXPECT_EQ(answer("Time", "Time")["TrackCount"], "3");
  EXPECT_EQ(answer("Info", "Metatext"), (SoapArgs{{"Value", ""}}));
  // Seconds is an argument in the answer of the Time action, not an action itself.
  EXPECT_EQ(call("Time", "Seconds"), 401);
}

TEST_F(OpenHomeServices, TrackIsThePlaylistEntryOrTheTransportUri) {
  // The escaped ampersand must come back exactly as it was given, neither unescaped nor escaped
  // twice.
  const std::string md = "<DIDL-Lite><item><dc:title>Given &amp; kept</dc:title></item></DIDL-Lite>";
  ohm_playlist_action(cfg, "Insert", {{"AfterId", "0"}, {"Uri", "http://h/p.flac"}, {"Metadata", md}});
  ohm_playlist_action(cfg, "Play", {});
  EXPECT_EQ(answer("Info", "Track"), (SoapArgs{{"Metadata", md}, {"Uri", "http://h/p.flac"}}));
  // A transport URI takes the place of the playlist entry as the current track. Its metadata is
  // escaped here because it is an argument inside the action's XML.
  avtransport_dispatch(cfg, "SetAVTransportURI",
                       "<CurrentURI>http://h/a.flac</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;"
                       "&lt;dc:title&gt;Plain&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>");
  const SoapArgs track = answer("Info", "Track");
  EXPECT_EQ(track.at("Uri"), "http://h/a.flac");
  EXPECT_NE(track.at("Metadata").find("<dc:title>Plain</dc:title>"), std::string::npos) << track.at("Metadata");
  // Starting a track with an empty URI leaves none current, and Track then answers with two empty
  // strings, not a fault.
  update_player_state(player_state_store(), player_state_start_track(""));
  EXPECT_EQ(answer("Info", "Track"), (SoapArgs{{"Metadata", ""}, {"Uri", ""}}));
}

TEST_F(OpenHomeServices, VolumeIsTheEngines) {
  // before is the volume the engine reports when the action arrives, sent the one it must then be
  // told.
  struct Case {
    const char* action;
    const char* args;
    int32_t before;
    int32_t sent;
  } cases[] = {{"SetVolume", "<Value>150</Value>", 50, 100}, {"SetVolume", "<Value>-5</Value>", 50, 0},
               {"SetVolume", "<Value>loud</Value>", 50, 0},  {"SetVolume", "<Value>42</Value>", 50, 42},
               {"VolumeInc", "", 100, 100},                  {"VolumeInc", "", 41, 42},
               {"VolumeDec", "", 0, 0},                      {"VolumeDec", "", 42, 41}};
  // Values outside 0 to 100 are brought to the nearer end, and a text that is no number counts as
  // 0. VolumeInc and VolumeDec step by one from the reported volume: 41 becomes 42, while at 100
  // or 0 the same value is sent again.
  for (const auto& c : cases) {
    fake.status.volume = c.before;
    volumes.clear();
    ASSERT_EQ(call("Volume", c.action, c.args), 0) << c.action;
    EXPECT_EQ(volumes, std::vector<int32_t>{c.sent}) << c.action << " " << c.args << " at " << c.before;
    uint32_t bits = 0;
    // Each accepted action also leaves a change for the event side, with this bit and no other.
    // Taking it inside the loop lets the next case start with none pending.
    EXPECT_TRUE(player_events_take(bits, 0));
    EXPECT_EQ(bits, kChangeAction);
  }
  answer("Volume", "SetMute", "<Value>True</Value>");
  answer("Volume", "SetMute", "<Value>0</Value>");
  // Both the word True, with its capital, and the digit 0 are understood as booleans.
  EXPECT_EQ(mutes, (std::vector<uint32_t>{1, 0}));
  fake.status.volume = 37;
  fake.status.mute = 1;
  EXPECT_EQ(answer("Volume", "Volume")["Value"], "37");
  EXPECT_EQ(answer("Volume", "Mute")["Value"], "true");
  EXPECT_EQ(answer("Volume", "Characteristics"),
            (SoapArgs{{"BalanceMax", "0"}, {"FadeMax", "0"}, {"VolumeMax", "100"}, {"VolumeMilliDbPerStep", "500"},
                      {"VolumeSteps", "100"}, {"VolumeUnity", "100"}}));
  volumes.clear();
  // Balance and fade are answered as if they worked but reach nothing; the maximum of 0 given
  // above tells control points that there is no range to set.
  for (const char* ignored : {"SetBalance", "BalanceInc", "BalanceDec", "SetFade", "FadeInc", "FadeDec"})
    EXPECT_EQ(call("Volume", ignored, "<Value>3</Value>"), 0) << ignored;
  EXPECT_TRUE(volumes.empty());
  EXPECT_EQ(answer("Volume", "Balance")["Value"], "0");
  EXPECT_EQ(answer("Volume", "VolumeLimit")["Value"], "100");
}

TEST_F(OpenHomeServices, UnknownServicesAndActions) {
  EXPECT_EQ(call("Radio", "Play"), 401);
  // Service names are matched with their case, so the lower-case spelling is as unknown as Radio.
  EXPECT_EQ(call("playlist", "Play"), 401);
  EXPECT_EQ(call("Info", "Counter"), 401);
  EXPECT_EQ(call("Volume", "SetVolumeDb"), 401);
  // Asking for the events of a service that is not an OpenHome one gives an empty map and no
  // fault.
  EXPECT_TRUE(ohm_evented_values(cfg, "AVTransport").empty());
}

// GENA reads the same values, and only while openHome is on.
TEST_F(OpenHomeServices, EventedValues) {
  // Two entries, the second behind the first, give the ids 1 and 2 in that order. Their eight
  // bytes are the IdArray expected below.
  ohm_playlist_action(cfg, "Insert", {{"AfterId", "0"}, {"Uri", "http://h/1.flac"}, {"Metadata", ""}});
  ohm_playlist_action(cfg, "Insert", {{"AfterId", "1"}, {"Uri", "http://h/2.flac"}, {"Metadata", ""}});
  ohm_playlist_action(cfg, "SetRepeat", {{"Value", "1"}});
  ohm_playlist_action(cfg, "Play", {});
  // Play makes the first entry the current one, but the fake engine does not start by itself, so
  // its state is set by hand.
  fake.status.state = kStatePlaying;
  EXPECT_EQ(renderer_event_values(cfg, "Playlist"),
            (EventedValues{{"Id", "1"}, {"IdArray", "AAAAAQAAAAI="}, {"ProtocolInfo", sink_protocol_info(cfg)},
                           {"Repeat", "true"}, {"Shuffle", "false"}, {"TracksMax", "1000"},
                           {"TransportState", "Playing"}}));
  fake.status.volume = 12;
  EXPECT_EQ(renderer_event_values(cfg, "Volume").at("Volume"), "12");
  // The sizes fix how many values each service sends to its subscribers. Adding or removing an
  // evented variable means changing the number here.
  EXPECT_EQ(renderer_event_values(cfg, "Volume").size(), 11u);
  EXPECT_EQ(renderer_event_values(cfg, "Product").size(), 18u);
  EXPECT_EQ(renderer_event_values(cfg, "Info").size(), 12u);
  EXPECT_EQ(renderer_event_values(cfg, "Time").size(), 3u);
  // Only the switch differs in this copy. The playlist still has its entries, so the empty result
  // comes from openHome being off.
  Config off = cfg;
  off.openHome = false;
  EXPECT_TRUE(renderer_event_values(off, "Playlist").empty());
}

}  // namespace
