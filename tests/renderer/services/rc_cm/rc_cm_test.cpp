// RenderingControl and ConnectionManager against the engine client with no engine
// running: it keeps volume and mute itself and answers with them.
#include <gtest/gtest.h>

#include "renderer/services/connection_manager.h"
#include "renderer/services/player_events.h"
#include "renderer/services/rendering_control.h"
#include "renderer/upnp/gena_notify.h"

namespace {

// Wraps the arguments in a full SOAP envelope. args is spliced in raw after InstanceID and
// Channel, so callers pass finished elements, and an empty string leaves the action's own argument
// out altogether.
std::string body(const std::string& action, const std::string& args) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
         "<InstanceID>0</InstanceID><Channel>Master</Channel>" + args + "</u:" + action +
         "></s:Body></s:Envelope>";
}

// Sends one action through the dispatcher and returns its out arguments. Each call gets a fresh
// Config, so a volume set by one call and read by the next has to live outside it. A SoapFault is
// left to pass through for fault_code to catch.
SoapArgs rc(const std::string& action, const std::string& args = "") {
  return rendering_control_dispatch(Config{}, action, body(action, args));
}

// Gives the code of the SoapFault the call throws, or 0 when it returns normally. Other exceptions
// are not caught here and fail the test.
int fault_code(const std::function<void()>& call) {
  try {
    call();
  } catch (const SoapFault& f) {
    return f.code;
  }
  return 0;
}

TEST(RenderingControl, SetVolumeReadsLenientlyAndTheClientClamps) {
  struct Case {
    std::string desired;  // the DesiredVolume element's text
    std::string volume;
  };
  // The number is read from the front: blanks and a sign are skipped and reading stops at the
  // first other character, so " 42abc" gives 42 and "x9", with no digits, gives 0. The result is
  // then held within 0 to 100, which is also where the twenty-digit value ends.
  const std::vector<Case> cases = {
      {"35", "35"}, {"150", "100"}, {"-5", "0"}, {"", "0"},  {" 42abc", "42"},
      {"+7", "7"},  {"x9", "0"},    {"99999999999999999999", "100"},
  };
  for (const auto& c : cases) {
    rc("SetVolume", "<DesiredVolume>" + c.desired + "</DesiredVolume>");
    EXPECT_EQ(rc("GetVolume")["CurrentVolume"], c.volume) << c.desired;
    // The snapshot is a second way to read the same state and must agree with the getter.
    EXPECT_EQ(rcs_state_snapshot()["Volume"], c.volume);
  }
  // An empty element counts as 0, but a missing one is a fault.
  EXPECT_EQ(fault_code([] { rc("SetVolume"); }), 402);
}

TEST(RenderingControl, SetMuteAcceptsOnlyTheListedTrueWords) {
  struct Case {
    std::string args;
    std::string mute;
  };
  // Words are compared exactly, without trimming or folding case, and a missing element unmutes
  // instead of faulting. The expected values alternate between 1 and 0, so a row that changed
  // nothing would fail.
  const std::vector<Case> cases = {
      {"<DesiredMute>True</DesiredMute>", "1"}, {"<DesiredMute>on</DesiredMute>", "0"},
      {"<DesiredMute>YES</DesiredMute>", "1"},  {"<DesiredMute>tRUE</DesiredMute>", "0"},
      {"<DesiredMute>1</DesiredMute>", "1"},    {"<DesiredMute> 1</DesiredMute>", "0"},
      {"<DesiredMute>yes</DesiredMute>", "1"},  {"", "0"},
  };
  for (const auto& c : cases) {
    rc("SetMute", c.args);
    EXPECT_EQ(rc("GetMute")["CurrentMute"], c.mute) << c.args;
    EXPECT_EQ(rcs_state_snapshot()["Mute"], c.mute);
  }
}

TEST(RenderingControl, ChangesAreHandedToTheEventsThread) {
  uint32_t flags = 0;
  // Changes left over from earlier tests are drained first, or the wait below could be satisfied
  // by one of them.
  while (player_events_take(flags, 0)) {
  }
  rc("SetVolume", "<DesiredVolume>20</DesiredVolume>");
  ASSERT_TRUE(player_events_take(flags, 100));
  // Masked, because other bits may be set in the same word.
  EXPECT_EQ(flags & kChangeAction, kChangeAction);
  rc("GetVolume");
  rc("ListPresets");
  // Reading actions must not raise a change, or each poll would cause an event.
  EXPECT_FALSE(player_events_take(flags, 50));
}

TEST(RenderingControl, PresetsAndUnknownActions) {
  EXPECT_EQ(rc("ListPresets"), (SoapArgs{{"CurrentPresetNameList", "FactoryDefaults"}}));
  // The preset's name is not checked, and the action has no out arguments.
  EXPECT_TRUE(rc("SelectPreset", "<PresetName>Other</PresetName>").empty());
  EXPECT_EQ(fault_code([] { rc("SetLoudness"); }), 401);
}

TEST(ConnectionManager, AnswersTheOneConnectionAndTheSinkList) {
  Config cfg;
  SoapArgs info = renderer_connection_manager_dispatch(cfg, "GetProtocolInfo", "");
  EXPECT_EQ(info["Source"], "");
  // Entries are separated by commas, so 18 commas mean 19 entries.
  EXPECT_EQ(std::count(info["Sink"].begin(), info["Sink"].end(), ',') + 1, 19);
  EXPECT_EQ(info["Sink"].rfind("http-get:*:audio/flac:*,", 0), 0u);
  cfg.compatibleProtocolInfo = true;
  EXPECT_EQ(renderer_connection_manager_dispatch(cfg, "GetProtocolInfo", "")["Sink"],
            "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*");

  EXPECT_EQ(renderer_connection_manager_dispatch(cfg, "GetCurrentConnectionIDs", ""),
            (SoapArgs{{"ConnectionIDs", "0"}}));
  const SoapArgs expected = {{"RcsID", "-1"},       {"AVTransportID", "0"},    {"ProtocolInfo", ""},
                             {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"},
                             {"Direction", "Input"}, {"Status", "OK"}};
  // The connection ID is not checked: 5 gets the same answer as 0.
  for (std::string id : {"0", "5"})
    EXPECT_EQ(renderer_connection_manager_dispatch(
                  cfg, "GetCurrentConnectionInfo", "<ConnectionID>" + id + "</ConnectionID>"),
              expected);
  EXPECT_EQ(fault_code([&] { renderer_connection_manager_dispatch(cfg, "PrepareForConnection", ""); }), 401);
}

// Some control points learn what the renderer plays only from ConnectionManager's events.
TEST(ConnectionManager, EventsWhatGetProtocolInfoAnswers) {
  for (bool compatible : {false, true}) {
    Config cfg;
    cfg.compatibleProtocolInfo = compatible;
    const SoapArgs info = renderer_connection_manager_dispatch(cfg, "GetProtocolInfo", "");
    // The event must follow the compatibility flag too, so both settings are compared with the
    // action's answer.
    EXPECT_EQ(renderer_event_values(cfg, "ConnectionManager"),
              (EventedValues{{"CurrentConnectionIDs", "0"}, {"SinkProtocolInfo", info.at("Sink")},
                             {"SourceProtocolInfo", info.at("Source")}}))
        << compatible;
  }
}

}  // namespace
