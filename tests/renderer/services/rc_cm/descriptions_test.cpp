// The description texts, read back by xmllint as an independent XML parser.
#include <gtest/gtest.h>

#include <cstdio>

#include "renderer/services/device_description.h"
#include "renderer/services/service_descriptions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/command_output.h"

namespace {

// Writes the text to a file in its own temporary folder and runs xmllint on it again for each
// question, so nothing is parsed by the renderer's own code.
class Xml {
 public:
  explicit Xml(const std::string& text) : path_(dir_.file("doc.xml")) {
    testsupport::write_text(path_, text);
  }
  // With --noout xmllint prints nothing for a good document, and 2>&1 brings its error messages
  // into the output, so empty output means well formed.
  bool well_formed() const { return run("xmllint --noout " + path_ + " 2>&1").empty(); }
  // The text of an XPath expression's result; names are matched by local name.
  std::string eval(const std::string& xpath) const {
    // The shell gets the expression in single quotes, so expressions must use double quotes for
    // their strings. Error messages are thrown away: a faulty expression gives an empty text, not
    // a failure of its own.
    std::string out = run("xmllint --xpath '" + xpath + "' " + path_ + " 2>/dev/null");
    // Removes the line end xmllint adds, so results compare equal to plain strings.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  static std::string run(const std::string& command) { return testsupport::command_output(command); }
  // Must stay before path_, whose initialiser asks this folder for the file name.
  testsupport::TempDir dir_;
  std::string path_;
};

// Builds the path to the state variable with this name and appends rest to it. A rest that starts
// with / looks at direct children, such as dataType; one that starts with // looks at any depth,
// as for a minimum inside a range.
std::string var(const std::string& name, const std::string& rest) {
  return "//*[local-name()=\"stateVariable\"][*[local-name()=\"name\"]=\"" + name + "\"]" + rest;
}

TEST(ServiceDescriptions, ParseAndDeclareTheirTables) {
  struct Case {
    const char* service;
    std::string text;
    int actions;
    int variables;
    int evented;
  };
  const std::vector<Case> cases = {
      {"AVTransport", avtransport_scpd(), 15, 30, 1},
      {"RenderingControl", rendering_control_scpd(), 6, 7, 1},
      {"ConnectionManager", connection_manager_scpd(), 3, 10, 3},
  };
  for (const auto& c : cases) {
    // rfind with position 0 can match at the start only, so this tests the beginning of the text.
    EXPECT_EQ(c.text.rfind("<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">", 0), 0u);
    // The one line end is the one after the XML declaration; the rest must be a single line.
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), 1) << c.service;
    Xml doc(c.text);
    // Stops here on a broken document, since the counts below would just come back empty.
    ASSERT_TRUE(doc.well_formed()) << c.service;
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"action\"])"), std::to_string(c.actions)) << c.service;
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"stateVariable\"])"), std::to_string(c.variables)) << c.service;
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"stateVariable\"][@sendEvents=\"yes\"])"),
              std::to_string(c.evented)) << c.service;
    // Where a single variable is evented it must be LastChange. ConnectionManager has three and is
    // left out.
    if (c.evented == 1) {
      EXPECT_EQ(doc.eval("string(//*[local-name()=\"stateVariable\"][@sendEvents=\"yes\"]/*[local-name()=\"name\"])"),
                "LastChange");
    }
    // Every argument names a declared state variable.
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"relatedStateVariable\"][not(. = //*[local-name()=\"stateVariable\"]/*[local-name()=\"name\"])])"),
              "0") << c.service;
  }
}

TEST(ServiceDescriptions, RangesAndAllowedValues) {
  Xml avt(avtransport_scpd());
  // string() gives the text of the first match, or an empty text if there is none.
  EXPECT_EQ(avt.eval("string(" + var("CurrentTrack", "//*[local-name()=\"step\"]") + ")"), "1");
  EXPECT_EQ(avt.eval("string(" + var("CurrentTrack", "//*[local-name()=\"maximum\"]") + ")"), "65535");
  EXPECT_EQ(avt.eval("string(" + var("NumberOfTracks", "//*[local-name()=\"maximum\"]") + ")"), "65535");
  // Counted, not read, to show that the step element is absent; string() could not tell that from
  // an empty one.
  EXPECT_EQ(avt.eval("count(" + var("NumberOfTracks", "//*[local-name()=\"step\"]") + ")"), "0");
  EXPECT_EQ(avt.eval("count(" + var("TransportState", "//*[local-name()=\"allowedValue\"]") + ")"), "5");
  Xml rc(rendering_control_scpd());
  EXPECT_EQ(rc.eval("string(" + var("Volume", "//*[local-name()=\"minimum\"]") + ")"), "0");
  EXPECT_EQ(rc.eval("string(" + var("Volume", "//*[local-name()=\"maximum\"]") + ")"), "100");
  EXPECT_EQ(rc.eval("string(" + var("Volume", "/*[local-name()=\"dataType\"]") + ")"), "ui2");
  EXPECT_EQ(rc.eval("string(" + var("PresetNameList", "//*[local-name()=\"allowedValue\"]") + ")"),
            "FactoryDefaults");
}

// The last two texts are a service's type and id. The first three leave them empty, and the
// description must then form the standard ones from the name; the openHome services bring their
// own.
std::vector<DescriptionService> service_list(bool openhome) {
  std::vector<DescriptionService> list = {{"AVTransport", "/renderer/AVTransport", "", ""},
                                          {"RenderingControl", "/renderer/RenderingControl", "", ""},
                                          {"ConnectionManager", "/renderer/ConnectionManager", "", ""}};
  if (openhome)
    for (std::string n : {"Product", "Playlist", "Info", "Time", "Volume"})
      list.push_back({n, "/renderer/" + n, "urn:av-openhome-org:service:" + n + ":1",
                      "urn:av-openhome-org:serviceId:" + n});
  return list;
}

TEST(DeviceDescription, ServiceListUrlsAndEscaping) {
  Config cfg;
  cfg.httpPort = 9000;
  cfg.eventPort = 9001;
  const std::string udn = "uuid:aaaa-bbbb";
  // Once without and once with the openHome services, which must add to the list and leave the
  // rest of the description as it is.
  for (bool openhome : {false, true}) {
    const std::string text = renderer_description_xml(
        cfg, "192.168.1.20", udn, "Den <Rock & Roll>", "MediaRenderer",
        "Orvane Lumetra Network Renderer", "A \"bit-perfect\" renderer", service_list(openhome));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    Xml doc(text);
    ASSERT_TRUE(doc.well_formed()) << text;
    auto s = [&](const std::string& xpath) { return doc.eval("string(" + xpath + ")"); };
    // The parser gives back the plain name, so the ampersand and brackets were escaped exactly
    // once.
    EXPECT_EQ(s("//*[local-name()=\"friendlyName\"]"), "Den <Rock & Roll>");
    EXPECT_EQ(s("//*[local-name()=\"modelDescription\"]"), "A \"bit-perfect\" renderer");
    EXPECT_EQ(s("//*[local-name()=\"UDN\"]"), udn);
    EXPECT_EQ(s("//*[local-name()=\"URLBase\"]"), "http://192.168.1.20:9000/");
    EXPECT_EQ(s("//*[local-name()=\"presentationURL\"]"), "http://192.168.1.20:9000/renderer/setup");
    EXPECT_EQ(s("//*[local-name()=\"deviceType\"]"), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"icon\"])"), "4");
    EXPECT_EQ(s("//*[local-name()=\"icon\"][4]/*[local-name()=\"url\"]"), "/renderer/images/Orvane-icon-48.png");
    // Three standard services, plus five for openHome.
    EXPECT_EQ(doc.eval("count(//*[local-name()=\"service\"])"), openhome ? "8" : "3");
    // Left open on purpose: the checks below add the element's name and the closing quote and
    // bracket.
    const std::string first = "//*[local-name()=\"service\"][1]/*[local-name()=\"";
    EXPECT_EQ(s(first + "serviceType\"]"), "urn:schemas-upnp-org:service:AVTransport:1");
    EXPECT_EQ(s(first + "serviceId\"]"), "urn:upnp-org:serviceId:AVTransport");
    EXPECT_EQ(s(first + "SCPDURL\"]"), "/renderer/AVTransport.xml");
    EXPECT_EQ(s(first + "controlURL\"]"), "/renderer/AVTransport");
    // The control address is relative and follows URLBase with port 9000, but events have their
    // own port 9001 and so need the full address.
    EXPECT_EQ(s(first + "eventSubURL\"]"), "http://192.168.1.20:9001/renderer/AVTransport");
    if (openhome) {
      // Volume is the fifth openHome service after three standard ones, hence place 8; XPath
      // counts from 1. Checking the last one also shows that the order of the list is kept.
      const std::string last = "//*[local-name()=\"service\"][8]/*[local-name()=\"";
      EXPECT_EQ(s(last + "serviceType\"]"), "urn:av-openhome-org:service:Volume:1");
      EXPECT_EQ(s(last + "serviceId\"]"), "urn:av-openhome-org:serviceId:Volume");
      EXPECT_EQ(s(last + "eventSubURL\"]"), "http://192.168.1.20:9001/renderer/Volume");
    }
  }
}

}  // namespace
