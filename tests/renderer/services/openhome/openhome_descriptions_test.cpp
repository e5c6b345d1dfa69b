#include "renderer/services/openhome.h"

#include <gtest/gtest.h>

#include <set>

#include "renderer/services/openhome_services.h"
#include "tests/renderer/services/avt/fake_neighbours.h"
#include "tests/renderer/services/openhome/playlist_reset.h"
#include "tests/support/command_output.h"
#include "tests/support/env_skip.h"
#include "tests/support/temp_dir.h"

namespace {

// The inner texts of every element `tag`, in order.
std::vector<std::string> all(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag, close = "</" + tag + ">";
  for (size_t p = xml.find(open); p != std::string::npos; p = xml.find(open, p + 1)) {
    const char after = xml[p + open.size()];
    if (after != '>' && after != ' ') continue;
    const size_t body = xml.find('>', p) + 1;
    out.push_back(xml.substr(body, xml.find(close, body) - body));
  }
  return out;
}

std::string first(const std::string& xml, const std::string& tag) {
  auto v = all(xml, tag);
  return v.empty() ? "" : v[0];
}

TEST(OpenHomeDescriptions, NamesAndTypes) {
  EXPECT_EQ(openhome_service_names(), (std::vector<std::string>{"Product", "Playlist", "Info", "Time", "Volume"}));
  EXPECT_EQ(openhome_service_type("Volume"), "urn:av-openhome-org:service:Volume:1");
  for (const char* other : {"playlist", "AVTransport", "", "Products"}) {
    EXPECT_FALSE(is_openhome_service(other)) << other;
    EXPECT_EQ(openhome_service_table(other), "") << other;
  }
}

TEST(OpenHomeDescriptions, TimeIsWrittenExactly) {
  EXPECT_EQ(openhome_service_table("Time"),
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><actionList><action><name>Time</name><argumentList><argument><name>"
            "TrackCount</name><direction>out</direction><relatedStateVariable>TrackCount</relatedStateVariable>"
            "</argument><argument><name>Duration</name><direction>out</direction><relatedStateVariable>Duration"
            "</relatedStateVariable></argument><argument><name>Seconds</name><direction>out</direction>"
            "<relatedStateVariable>Seconds</relatedStateVariable></argument></argumentList></action></actionList>"
            "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>TrackCount</name><dataType>ui4</dataType>"
            "</stateVariable><stateVariable sendEvents=\"yes\"><name>Duration</name><dataType>ui4</dataType>"
            "</stateVariable><stateVariable sendEvents=\"yes\"><name>Seconds</name><dataType>ui4</dataType>"
            "</stateVariable></serviceStateTable></scpd>");
  const std::string playlist = openhome_service_table("Playlist");
  EXPECT_NE(playlist.find("<stateVariable sendEvents=\"yes\"><name>TransportState</name><dataType>string</dataType>"
                          "<allowedValueList><allowedValue>Playing</allowedValue><allowedValue>Paused</allowedValue>"
                          "<allowedValue>Stopped</allowedValue><allowedValue>Buffering</allowedValue>"
                          "</allowedValueList></stateVariable>"),
            std::string::npos);
  EXPECT_NE(playlist.find("<name>IdArray</name><dataType>bin.base64</dataType>"), std::string::npos);
}

// Each description against what the renderer does: the same actions are answered, the
// evented variables are exactly those the events carry, and every argument names a
// variable that is declared.
TEST(OpenHomeDescriptions, AgreeWithTheServices) {
  struct Case {
    const char* name;
    size_t actions, variables;
  } cases[] = {{"Product", 13, 22}, {"Playlist", 24, 16}, {"Info", 4, 12}, {"Time", 1, 3}, {"Volume", 16, 11}};
  FakeNeighbours fake;
  testsupport::TempDir dir;
  reset_playlist(dir.file("Playlist.xml"));
  Config cfg;
  cfg.openHome = true;
  const std::set<std::string> empty_args = {"Play",      "Pause",     "Stop",       "Next",
                                            "Previous",  "DeleteAll", "VolumeInc",  "VolumeDec",
                                            "BalanceInc", "BalanceDec", "FadeInc",  "FadeDec"};
  for (const auto& c : cases) {
    const std::string xml = openhome_service_table(c.name);
    const auto actions = all(xml, "action");
    const auto variables = all(xml, "stateVariable");
    EXPECT_EQ(actions.size(), c.actions) << c.name;
    EXPECT_EQ(variables.size(), c.variables) << c.name;
    std::set<std::string> declared, evented;
    for (size_t p = xml.find("<stateVariable sendEvents=\""); p != std::string::npos;
         p = xml.find("<stateVariable sendEvents=\"", p + 1)) {
      const std::string name = first(xml.substr(p), "name");
      declared.insert(name);
      if (xml.compare(p + 27, 3, "yes") == 0) evented.insert(name);
    }
    std::set<std::string> sent;
    for (const auto& [name, value] : ohm_evented_values(cfg, c.name)) sent.insert(name);
    EXPECT_EQ(evented, sent) << c.name;
    for (const auto& action : actions) {
      const std::string name = first(action, "name");
      if (empty_args.count(name)) {
        EXPECT_NE(action.find("<argumentList></argumentList>"), std::string::npos) << name;
      }
      for (const auto& related : all(action, "relatedStateVariable"))
        EXPECT_TRUE(declared.count(related)) << c.name << "#" << name << " names " << related;
      int32_t fault = 0;
      try {
        openhome_dispatch(cfg, c.name, name, "<Value>0</Value><Index>0</Index><Id>1</Id><Uri>http://h/a</Uri>");
      } catch (const SoapFault& f) {
        fault = f.code;
      }
      EXPECT_NE(fault, 401) << c.name << "#" << name << " is described but not answered";
    }
  }
}

TEST(OpenHomeDescriptions, WellFormedForAnIndependentParser) {
  int status = 0;
  testsupport::command_output("xmllint --version", &status);
  if (status != 0) {
    ORVANE_SKIP_WITHOUT("needs xmllint");
  }
  testsupport::TempDir dir;
  for (const auto& name : openhome_service_names()) {
    testsupport::write_text(dir.file(name + ".xml"), openhome_service_table(name));
    const std::string count = testsupport::command_output(
        "xmllint --xpath 'count(//*[local-name()=\"action\"])' " + dir.file(name + ".xml") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << name << ": " << count;
  }
}

}  // namespace
