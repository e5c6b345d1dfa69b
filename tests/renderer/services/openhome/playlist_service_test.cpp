/*
 * Sends playlist actions through ohm_playlist_action, and engine events through ohm_follow_engine,
 * to a fake engine, then checks the replies, the process-wide playlist and the commands the engine
 * was given. Tests build a list with fill(), which empties the recorded calls, so fake.calls holds
 * just what later steps caused. The engine does not move by itself: a test sets fake.status or
 * fake.currentUri first and then sends the action or event that depends on them. Because the
 * playlist outlives a test, SetUp must reset it before ids can be expected to start at 1.
 */
#include "renderer/services/openhome_playlist.h"

#include <gtest/gtest.h>

#include "renderer/services/av_transport.h"
#include "renderer/services/playlist_state.h"
#include "tests/renderer/services/avt/fake_neighbours.h"
#include "tests/renderer/services/openhome/playlist_reset.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace {

// The fault stays 0 when the action returned normally. After a SoapFault, out stays empty and text
// holds the fault's message.
struct Reply {
  int32_t fault = 0;
  std::string text;
  SoapArgs out;
};

// An empty playlist, a fake engine and a renderer with openHome on.
struct PlaylistService : ::testing::Test {
  FakeNeighbours fake;
  testsupport::TempDir dir;
  Config cfg;

  // Resets the shared playlist and points it at a file in this test's folder, but leaves the fake
  // as it is. A test that calls this again by hand must put the engine state back itself.
  void SetUp() override {
    cfg.openHome = true;
    reset_playlist(dir.file("Playlist.xml"));
  }

  // Turns a SoapFault into a value, so that refusals can be compared like ordinary results. Other
  // exceptions pass through and fail the test.
  Reply act(const std::string& action, const SoapArgs& args = {}) {
    Reply r;
    try {
      r.out = ohm_playlist_action(cfg, action, args);
    } catch (const SoapFault& f) {
      r.fault = f.code;
      r.text = f.what();
    }
    return r;
  }
  // Inserts tracks t1.flac ... after the last one; returns their ids.
  std::vector<uint32_t> fill(int n) {
    std::vector<uint32_t> ids;
    // AfterId 0 means the front of the list, so an empty list starts with 0 and a filled one goes
    // on behind its last entry.
    uint32_t after = playlist_state().entries.empty() ? 0 : playlist_state().entries.back().id;
    for (int i = 0; i < n; ++i) {
      // The number in the URI counts from this call, not from the list: a second fill() begins
      // with t1.flac again. On a freshly reset list track tN has id N, which the tests below use
      // when they match URIs with ids.
      Reply r = act("Insert", {{"AfterId", std::to_string(after)},
                               {"Uri", "http://h/t" + std::to_string(ids.size() + 1) + ".flac"},
                               {"Metadata", ""}});
      EXPECT_EQ(r.fault, 0) << r.text;
      after = static_cast<uint32_t>(std::stoul(r.out["NewId"]));
      ids.push_back(after);
    }
    fake.calls.clear();
    return ids;
  }
  std::vector<uint32_t> ids() {
    std::vector<uint32_t> out;
    for (const auto& e : playlist_state().entries) out.push_back(e.id);
    return out;
  }
  uint32_t current() { return playlist_state().currentId; }
};

TEST_F(PlaylistService, InsertPlacesAndNumbersTracks) {
  fill(3);
  // fill() used ids 1 to 3, so this track gets 4, and AfterId 0 puts it before track 1. Ids follow
  // the order of insertion, not the place in the list.
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/new"}}).out["NewId"], "4");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 1, 2, 3}));
  EXPECT_EQ(act("Insert", {{"AfterId", "2"}, {"Uri", "http://h/x"}}).out["NewId"], "5");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 1, 2, 5, 3}));
  // A refused Insert without Uri has used an id.
  Reply missing = act("Insert", {{"AfterId", "0"}});
  EXPECT_EQ(missing.fault, 402);
  EXPECT_EQ(missing.text, "Missing Uri");
  // The refused request took id 6, hence 7 here.
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/y"}}).out["NewId"], "7");
  // URIs that could make the renderer reach elsewhere are refused as AVTransport refuses them.
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/a\r\nX: y"}}).fault, 402);
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "file://otherhost/share/a.flac"}}).fault, 402);
  // Three filled tracks plus ids 4, 5 and 7 make six, so the three refused requests added nothing.
  EXPECT_EQ(ids().size(), 6u);
  // Metadata and URIs keep XML and Base64 characters as given.
  const std::string md = "<DIDL-Lite><item><dc:title>A & \"B\" <C></dc:title></item></DIDL-Lite>";
  // Read must give back both texts unchanged, whereas ReadList escapes them because it nests them
  // inside XML.
  const std::string id = act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/a+b/c=d?e&f"}, {"Metadata", md}}).out["NewId"];
  Reply read = act("Read", {{"Id", id}});
  EXPECT_EQ(read.out["Uri"], "http://h/a+b/c=d?e&f");
  EXPECT_EQ(read.out["Metadata"], md);
}

TEST_F(PlaylistService, IdsInUseAreNeverGivenAgain) {
  {
    std::lock_guard<std::mutex> lock(playlist_state().mutex);
    playlist_state().entries = {{1, "http://h/a", ""}, {2, "http://h/b", ""}};
    // The first Insert takes 4294967295, the largest 32-bit id. Counting on wraps to 0, which
    // AfterId uses for the front, and 1 and 2 are taken, so the second Insert must get 3.
    playlist_state().nextId = 4294967295u;  // a file that held the highest id
  }
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/c"}}).out["NewId"], "4294967295");
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/d"}}).out["NewId"], "3");
}

TEST_F(PlaylistService, Faults) {
  fill(2);
  // With two tracks the ids are 1 and 2 and the zero-based indices 0 and 1, so index 2 is the
  // first one out of range. 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0,
  // a valid index. Text that is no number counts as an unknown id, and action names are matched
  // with their case, so "play" is not "Play".
  struct Case {
    const char* action;
    SoapArgs args;
    int32_t fault;
    const char* text;
  } cases[] = {
      {"SeekId", {{"Value", "9"}}, 800, "Id not found"},
      {"Read", {{"Id", "9"}}, 800, "Id not found"},
      {"Read", {{"Id", "abc"}}, 800, "Id not found"},
      {"DeleteId", {{"Value", "9"}}, 800, "Id not found"},
      {"Insert", {{"AfterId", "9"}, {"Uri", "http://h/x"}}, 800, "Id not found"},
      {"SeekIndex", {{"Value", "2"}}, 802, "Index out of range"},
      {"SeekIndex", {{"Value", "4294967296"}}, 802, "Index out of range"},
      {"Seek", {}, 401, "Invalid Action"},
      {"play", {}, 401, "Invalid Action"},
  };
  for (const auto& c : cases) {
    Reply r = act(c.action, c.args);
    EXPECT_EQ(r.fault, c.fault) << c.action;
    EXPECT_EQ(r.text, c.text) << c.action;
  }
  EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(fake.calls.empty());
  // A full playlist; the id check comes first.
  fill(998);
  // 2 + 998 tracks reach the limit of 1000. Id 1 exists, so the full list is the one reason left
  // to refuse; id 5000 does not exist and gives fault 800 although the list is full as well.
  EXPECT_EQ(act("Insert", {{"AfterId", "1"}, {"Uri", "http://h/x"}}).text, "Playlist full");
  EXPECT_EQ(act("Insert", {{"AfterId", "5000"}, {"Uri", "http://h/x"}}).fault, 800);
  EXPECT_EQ(act("TracksMax").out["Value"], "1000");
}

TEST_F(PlaylistService, TheDacAndAnEmptyPlaylistRefusePlayback) {
  EXPECT_EQ(act("Play").text, "Playlist is empty");
  fill(2);
  fake.dacError = "DAC not connected";
  for (const char* action : {"Play", "Next", "Previous", "SeekId", "SeekIndex"}) {
    // Value 1 is valid both as an id and as an index in a list of two, so the refusal can come
    // from the DAC alone.
    Reply r = act(action, {{"Value", "1"}});
    EXPECT_EQ(r.fault, 801) << action;
    EXPECT_EQ(r.text, "DAC not connected") << action;
  }
  EXPECT_TRUE(fake.calls.empty());
  // What does not start playback still works.
  EXPECT_EQ(act("Stop").fault, 0);
  EXPECT_EQ(act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/x"}}).fault, 0);
}

TEST_F(PlaylistService, IdArrayAndReadList) {
  EXPECT_EQ(act("IdArray").out, (SoapArgs{{"Array", ""}, {"Token", "1"}}));
  {
    std::lock_guard<std::mutex> lock(playlist_state().mutex);
    // Written straight into the state, which leaves the token at 1. The DeleteId below changes the
    // list through an action and moves the token to 2.
    playlist_state().entries = {{1, "http://h/a&b", "<m>"}, {258, "u", ""}, {3, "http://h/c", "x"}};
  }
  // An id becomes four bytes, high byte first, and the row of bytes is Base64 encoded: three ids
  // are twelve bytes, or sixteen characters without padding. 258 is 0x0102, whose two low bytes
  // differ, so a swapped byte order would show.
  EXPECT_EQ(act("IdArray").out["Array"], "AAAAAQAAAQIAAAAD");
  EXPECT_EQ(act("IdArrayChanged", {{"Token", "1"}}).out["Value"], "false");
  EXPECT_EQ(act("IdArrayChanged", {{"Token", "2"}}).out["Value"], "true");
  // A token that is no number matches no state of the list and so counts as changed.
  EXPECT_EQ(act("IdArrayChanged", {{"Token", "x"}}).out["Value"], "true");
  act("DeleteId", {{"Value", "258"}});
  EXPECT_EQ(act("IdArray").out, (SoapArgs{{"Array", "AAAAAQAAAAM="}, {"Token", "2"}}));
  // Ids may be separated by spaces, tabs or line ends. The unknown 9 is left out without a fault,
  // and 3, asked for twice, comes back twice.
  EXPECT_EQ(act("ReadList", {{"IdList", "3 9\t3\n"}}).out["TrackList"],
            "<TrackList><Entry><Id>3</Id><Uri>http://h/c</Uri><Metadata>x</Metadata></Entry>"
            "<Entry><Id>3</Id><Uri>http://h/c</Uri><Metadata>x</Metadata></Entry></TrackList>");
  const std::string one = "<Entry><Id>1</Id><Uri>http://h/a&amp;b</Uri><Metadata>&lt;m&gt;</Metadata></Entry>";
  EXPECT_EQ(act("ReadList", {{"IdList", "1"}}).out["TrackList"], "<TrackList>" + one + "</TrackList>");
  EXPECT_EQ(act("ReadList", {{"IdList", "abc -1 0"}}).out["TrackList"], "<TrackList></TrackList>");
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "1 ";
  // The reply grows with the request, not with the playlist: 5000 mentions of one id give 5000
  // entries, and the size shows that none was cut off.
  EXPECT_EQ(act("ReadList", {{"IdList", many}}).out["TrackList"].size(),
            std::string("<TrackList></TrackList>").size() + 5000 * one.size());
}

TEST_F(PlaylistService, Base64) {
  // The lengths cover the three ways the last group can end: one byte left gives two padding
  // signs, two bytes give one, three give none. The last input states its length because it begins
  // with a zero byte, which would end a plain literal at once; its 0xff checks a byte above 127.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST_F(PlaylistService, PlayStartsTheTrackAndQueuesTheNextOne) {
  fill(3);
  testsupport::CapturedLog log;
  ASSERT_EQ(act("Play").fault, 0);
  // The empty set_next comes first, so that nothing queued earlier can follow the new track. The
  // real next track is queued after play.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_next   0", "set_current http://h/t1.flac  0", "play",
                                                  "set_next http://h/t2.flac  0"}));
  EXPECT_EQ(act("Id").out["Value"], "1");
  EXPECT_EQ(playlist_state().trackCount, 1);
  const PlayerState ps = player_state_copy(player_state_store());
  EXPECT_EQ(ps.currentUri, "http://h/t1.flac");
  EXPECT_EQ(ps.nextUri, "http://h/t2.flac");
  EXPECT_EQ(ps.numberOfTracks, 3);
  EXPECT_EQ(ps.currentTrack, 1);
  // The tracks have empty metadata, so the title in the log is the last part of the URI.
  EXPECT_EQ(log.count("playing playlist track 1: http://h/t1.flac (title=t1.flac)"), 1u);
  EXPECT_EQ(log.count("queued next: playlist track 2 (2 of 3): http://h/t2.flac"), 1u);
  // Playing: nothing; paused: resumes.
  fake.calls.clear();
  fake.status.state = kStatePlaying;
  act("Play");
  EXPECT_TRUE(fake.calls.empty());
  fake.status.state = kStatePaused;
  act("Play");
  EXPECT_EQ(fake.calls, std::vector<std::string>{"play"});
  // The playing track again goes back to its start inside the decoded audio.
  fake.calls.clear();
  fake.status.state = kStatePlaying;
  act("SeekId", {{"Value", "1"}});
  EXPECT_EQ(fake.calls, std::vector<std::string>{"seek"});
  EXPECT_EQ(fake.seeks.back(), 0x80000000u);
  // A seek inside the running track is not a new start, so the count stays at 1; the restart below
  // raises it to 2.
  EXPECT_EQ(playlist_state().trackCount, 1);
  // When that cannot be done the track starts anew.
  fake.calls.clear();
  fake.seekResult = -1;
  act("SeekId", {{"Value", "1"}});
  // The seek that fails plus the four calls of a full start, the same four as after Play above.
  EXPECT_EQ(fake.calls.size(), 5u);
  EXPECT_EQ(playlist_state().trackCount, 2);
}

TEST_F(PlaylistService, NextAndPreviousAtTheEnds) {
  fill(3);
  // Without repeat, Next on the last track does nothing, while Previous on the first starts that
  // track again. With repeat both go round: 3 to 1 and 1 to 3.
  struct Case {
    const char* action;
    uint32_t from;
    bool repeat;
    uint32_t to;  // 0: nothing started
  } cases[] = {{"Next", 1, false, 2}, {"Next", 3, false, 0}, {"Next", 3, true, 1},    {"Previous", 2, false, 1},
               {"Previous", 1, false, 1}, {"Previous", 1, true, 3}, {"SeekIndex", 2, false, 3}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(playlist_state().mutex);
      // The case before left its own track current and active, so the starting point is set again
      // by hand.
      playlist_state().currentId = c.from;
      playlist_state().active = false;
      playlist_state().repeat = c.repeat;
    }
    fake.calls.clear();
    // Value matters to SeekIndex, where 2 is the zero-based index of the third track.
    act(c.action, {{"Value", "2"}});
    const std::string started = c.to == 0 ? "" : "set_current http://h/t" + std::to_string(c.to) + ".flac  0";
    const bool did = std::find(fake.calls.begin(), fake.calls.end(), started) != fake.calls.end();
    // Where nothing may start, not even a set_next is accepted. Otherwise it is enough that the
    // expected track is among the calls.
    EXPECT_TRUE(c.to == 0 ? fake.calls.empty() : did) << c.action << " from " << c.from << " repeat " << c.repeat;
    if (c.to != 0) {
      EXPECT_EQ(current(), c.to);
    }
  }
}

TEST_F(PlaylistService, DeletingThePlayingTrack) {
  struct Case {
    const char* what;
    uint32_t playing;
    int32_t engineState;
    bool repeat;
    uint32_t next;  // 0: playback stops and the playlist is no longer active
  } cases[] = {{"the following track starts", 2, kStatePlaying, false, 3},
               {"the last one without repeat stops", 3, kStatePlaying, false, 0},
               {"the last one with repeat goes round", 3, kStatePlaying, true, 1},
               {"a stopped engine stays stopped", 1, kStateStopped, false, 0}};
  for (const auto& c : cases) {
    // Empties the list and sets the ids back, so that fill() gives 1 to 3 again in this case.
    SetUp();
    fill(3);
    playlist_state().repeat = c.repeat;
    act("SeekId", {{"Value", std::to_string(c.playing)}});
    // Set after SeekId has started the track, so DeleteId meets the engine in this state. Clearing
    // the calls then leaves those of DeleteId.
    fake.status.state = c.engineState;
    fake.calls.clear();
    ASSERT_EQ(act("DeleteId", {{"Value", std::to_string(c.playing)}}).fault, 0);
    EXPECT_EQ(current(), c.next) << c.what;
    EXPECT_EQ(playlist_state().active, c.next != 0) << c.what;
    if (c.next == 0) {
      // The queued track is dropped before the stop is sent. userStop then keeps a later engine
      // event from starting another track.
      EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_next   0", "stop"})) << c.what;
      EXPECT_TRUE(playlist_state().userStop);
    } else {
      // Call 0 is the empty set_next that opens a start, so the new track is in call 1.
      EXPECT_EQ(fake.calls[1], "set_current http://h/t" + std::to_string(c.next) + ".flac  0") << c.what;
    }
    // SetUp leaves the fake alone, so a playing state would otherwise carry over into the next
    // case.
    fake.status.state = kStateStopped;
  }
  // The current track of a playlist that does not play: it is forgotten, nothing is sent.
  SetUp();
  fill(2);
  // Current without being started: active is still false after SetUp.
  playlist_state().currentId = 1;
  act("DeleteId", {{"Value", "1"}});
  EXPECT_EQ(current(), 0u);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PlaylistService, DeleteAllStopsAnActivePlaylist) {
  fill(3);
  act("Play");
  fake.calls.clear();
  act("DeleteAll");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_next   0", "stop"}));
  EXPECT_EQ(act("Id").out["Value"], "0");
  // The token started at 1, three inserts made it 4 and DeleteAll 5.
  EXPECT_EQ(act("IdArray").out, (SoapArgs{{"Array", ""}, {"Token", "5"}}));
  EXPECT_FALSE(playlist_state().active);
}

TEST_F(PlaylistService, RepeatAndShuffleRequeue) {
  fill(2);
  act("SeekId", {{"Value", "2"}});
  // Track 2 is the last and repeat is off, so nothing is queued. Turning repeat on queues track 1
  // at once, and turning it off takes that back with an empty set_next.
  EXPECT_EQ(playlist_state().queuedId, 0u);
  act("SetRepeat", {{"Value", "TRUE"}});
  EXPECT_EQ(act("Repeat").out["Value"], "true");
  EXPECT_EQ(fake.calls.back(), "set_next http://h/t1.flac  0");
  act("SetRepeat", {{"Value", "0"}});
  EXPECT_EQ(fake.calls.back(), "set_next   0");
  act("SetShuffle", {{"Value", "yes"}});
  EXPECT_EQ(act("Shuffle").out["Value"], "true");
  EXPECT_EQ(playlist_state().queuedId, 1u);  // the only other track
  act("SetShuffle", {{"Value", "no"}});
  EXPECT_EQ(act("Shuffle").out["Value"], "false");
}

TEST_F(PlaylistService, SeekSeconds) {
  // The position is cut to whole seconds before the step is added: 10500 ms is 10 s, and 10 + 5
  // gives 15000 ms, not 15500. Targets before the start, such as 10 - 30 or -3, become 0.
  fake.status.position = 10500;
  struct Case {
    const char* action;
    const char* value;
    uint32_t ms;
  } cases[] = {{"SeekSecondRelative", "-30", 0},     {"SeekSecondRelative", "5", 15000},
               {"SeekSecondAbsolute", "42", 42000},  {"SeekSecondAbsolute", "-3", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(act(c.action, {{"Value", c.value}}).fault, 0) << c.action << " " << c.value;
    EXPECT_EQ(fake.seeks.back(), c.ms) << c.action << " " << c.value;
  }
  fake.seekResult = -3;
  EXPECT_EQ(act("SeekSecondAbsolute", {{"Value", "1"}}).text, "Seek failed");
  // Past what the engine's request can carry: refused without asking it.
  fake.seekResult = 0;
  const size_t asked = fake.seeks.size();
  // 2147484 s are 2147484000 ms, above the 2147483647 that fit in 31 bits; 2147483 s would still
  // fit.
  EXPECT_EQ(act("SeekSecondAbsolute", {{"Value", "2147484"}}).fault, 801);
  EXPECT_EQ(fake.seeks.size(), asked);
}

TEST_F(PlaylistService, FollowingTheEngine) {
  fill(3);
  act("Play");
  fake.status.state = kStatePlaying;
  testsupport::CapturedLog log;
  // The engine moved on to the queued track: it becomes current and the next is queued.
  fake.calls.clear();
  fake.currentUri = "http://h/t2.flac";
  // These tests pass 0x2 when the engine has moved to another URI and 0x1 when a track has ended.
  // The playlist finds its entry by the URI the engine reports, and since that track already
  // plays, no set_current or play follows.
  ohm_follow_engine(0x2);
  EXPECT_EQ(current(), 2u);
  EXPECT_EQ(playlist_state().trackCount, 2);
  EXPECT_EQ(fake.calls, std::vector<std::string>{"set_next http://h/t3.flac  0"});
  EXPECT_EQ(log.count("now on playlist track 2 (2 of 3)"), 1u);
  EXPECT_EQ(player_state_copy(player_state_store()).currentTrack, 2);
  // Another control point's URI: logged, the playlist keeps its track.
  fake.currentUri = "http://elsewhere/x.flac";
  ohm_follow_engine(0x2);
  EXPECT_EQ(current(), 2u);
  EXPECT_EQ(log.count("the engine moved on to a track that is not in the playlist: http://elsewhere/x.flac"), 1u);
  // A track ended with nothing queued: the next one starts.
  fake.calls.clear();
  fake.status.state = kStateStopped;
  ohm_follow_engine(0x1);
  EXPECT_EQ(current(), 3u);
  EXPECT_EQ(log.count("track ended with nothing queued - starting playlist track 3"), 1u);
  // A failed track, and the end of the list, do not go on.
  fake.calls.clear();
  fake.status.failed = 1;
  ohm_follow_engine(0x1);
  EXPECT_TRUE(fake.calls.empty());
  fake.status.failed = 0;
  ohm_follow_engine(0x1);
  // The log has been kept since before the failed track, so a count of 1 also shows that the
  // failure was not taken for the end of the list.
  EXPECT_EQ(log.count("end of playlist"), 1u);
  EXPECT_TRUE(playlist_state().userStop);
  // userStop is now set, so a repeated event has no effect.
  ohm_follow_engine(0x1);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PlaylistService, AStopIsFinal) {
  fill(2);
  act("Play");
  act("Stop");
  fake.calls.clear();
  fake.status.state = kStateStopped;
  ohm_follow_engine(0x1);
  EXPECT_TRUE(fake.calls.empty());
  // The playlist stays in charge after a Stop; what holds back the next track is the stop itself,
  // not a loss of active.
  EXPECT_TRUE(playlist_state().active);
  // The AVTransport Stop says the same.
  act("Play");
  fake.calls.clear();
  avtransport_dispatch(cfg, "Stop", "<InstanceID>0</InstanceID>");
  ohm_follow_engine(0x1);
  // The one call is the transport's own stop; the event after it started nothing.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"stop"});
}

TEST_F(PlaylistService, AnAvTransportUriTakesOver) {
  fill(2);
  act("Play");
  fake.calls.clear();
  ASSERT_NO_THROW(avtransport_dispatch(cfg, "SetAVTransportURI",
                                       "<InstanceID>0</InstanceID><CurrentURI>http://h/other.flac</CurrentURI>"));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_next   0", "set_current http://h/other.flac  0"}));
  EXPECT_EQ(act("Id").out["Value"], "0");
  EXPECT_FALSE(playlist_state().active);
  // The engine's moves are the transport's again.
  update_player_state(player_state_store(), player_state_set_next("http://h/n.flac"));
  fake.currentUri = "http://h/n.flac";
  ohm_follow_engine(0x2);
  EXPECT_EQ(player_state_copy(player_state_store()).currentUri, "http://h/n.flac");
  // A later Play starts the first entry again.
  act("Play");
  // The takeover set the current id to 0, so Play has no place to go on from.
  EXPECT_EQ(current(), 1u);
}

}  // namespace
