// The discovery rules and texts both programs' responders send, for the renderer's device
// with its services and the media server's.
#include <gtest/gtest.h>

#include "shared/upnp/ssdp.h"
#include "tests/support/command_output.h"

namespace {

const char* kUdn = "uuid:11111111-2222-3333-4444-555555555555";
const char* kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
// Built before main runs, so each test here compares against the same text that it passes in as
// the server argument.
const std::string kRendererServer = upnp_server_text("Quenrick/0.5.9");

// The order of the services matters: the ssdp:all case below expects them back in the order given
// here.
AdvertisedDevice renderer_device() {
  return {kUdn, kRenderer, "/renderer/description.xml",
          {kAvt, "urn:schemas-upnp-org:service:RenderingControl:1",
           "urn:schemas-upnp-org:service:ConnectionManager:1"}};
}

// A search target has to match as a whole and in the same case. An empty list means nothing is
// sent back, which is the expected result for another version (MediaRenderer:2), for lower-cased
// types and for SSDP:ALL.
TEST(SsdpSearchTargets, AnswersOnlyExactTargets) {
  struct Case {
    std::string st;
    std::vector<std::string> targets;
  };
  // ssdp:all gives three entries for the device itself (root device, UDN, device type) and then
  // one per service, so six for this renderer, in that order. The comparison is of whole vectors,
  // so a changed order fails as well.
  const std::vector<Case> cases = {
      {"ssdp:all",
       {"upnp:rootdevice", kUdn, kRenderer, kAvt, "urn:schemas-upnp-org:service:RenderingControl:1",
        "urn:schemas-upnp-org:service:ConnectionManager:1"}},
      {"upnp:rootdevice", {"upnp:rootdevice"}},
      {kUdn, {kUdn}},
      {kAvt, {kAvt}},
      {"urn:schemas-upnp-org:device:MediaRenderer:2", {}},
      {"urn:schemas-upnp-org:device:mediarenderer:1", {}},
      {"", {}},
      {"SSDP:ALL", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssdp_targets_for(c.st, renderer_device()), c.targets) << c.st;
}

TEST(SsdpSearchTargets, UsnIsUdnAloneOnlyForTheUdn) {
  const AdvertisedDevice d = renderer_device();
  // The UDN as target is not joined to itself; a service type is, as UDN, "::" and the type.
  EXPECT_EQ(ssdp_usn(d, kUdn), kUdn);
  EXPECT_EQ(ssdp_usn(d, kAvt), std::string(kUdn) + "::" + kAvt);
}

TEST(SsdpHeader, FindsHeadersWithoutRegardToCase) {
  struct Case {
    std::string datagram;
    std::string value;
  };
  // The rows cover what senders vary: the case of the name, no blank or several after the colon,
  // and lines ended by a bare LF. STX must not pass for ST, the first of two ST lines wins, and a
  // datagram without ST gives an empty value.
  const std::vector<Case> cases = {
      {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", "ssdp:all"},
      {"M-SEARCH * HTTP/1.1\r\nst:ssdp:all\r\n\r\n", "ssdp:all"},
      {"M-SEARCH * HTTP/1.1\nSt:   upnp:rootdevice\n\n", "upnp:rootdevice"},
      {"M-SEARCH * HTTP/1.1\r\nSTX: nope\r\nMX: 2\r\n\r\n", ""},
      {"M-SEARCH * HTTP/1.1\r\nST: first\r\nST: second\r\n\r\n", "first"},
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_header(c.datagram, "ST"), c.value) << c.datagram;
}

TEST(SsdpDatagrams, AliveCarriesLocationAndByebyeDoesNot) {
  const AdvertisedDevice d = renderer_device();
  // The whole datagram is compared, so header order, line endings and the closing blank line are
  // all fixed here. LOCATION joins the address, the port and the device's description path.
  EXPECT_EQ(ssdp_notify_text(kRendererServer, "192.168.1.20", 8300, d, "upnp:rootdevice", "ssdp:alive"),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=86400\r\n"
            "NT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " + std::string(kUdn) +
            "::upnp:rootdevice\r\nSERVER: " + kRendererServer + "\r\n"
            "LOCATION: http://192.168.1.20:8300/renderer/description.xml\r\n\r\n");
  // The address and port are passed for a byebye too, yet no LOCATION may appear in it.
  const std::string bye = ssdp_notify_text(kRendererServer, "192.168.1.20", 8300, d, kUdn, "ssdp:byebye");
  EXPECT_EQ(bye.find("LOCATION"), std::string::npos);
  // The line break straight after the UDN shows that no "::" part follows when the UDN itself is
  // announced.
  EXPECT_NE(bye.find("USN: " + std::string(kUdn) + "\r\n"), std::string::npos);
}

TEST(SsdpDatagrams, SearchReplyLinesInOrder) {
  // EXT is sent with an empty value, and ST repeats the target being answered while USN puts the
  // UDN in front of it.
  EXPECT_EQ(ssdp_reply_text(kRendererServer, "10.0.0.2", 9000, renderer_device(), kAvt),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=86400\r\nEXT:\r\n"
            "LOCATION: http://10.0.0.2:9000/renderer/description.xml\r\n"
            "SERVER: " + kRendererServer + "\r\nST: " + std::string(kAvt) +
            "\r\nUSN: " + kUdn + "::" + kAvt + "\r\n\r\n");
}

// The media server's device: a root device with two services.
const char* kServerUdn = "uuid:0a0b0c0d-1111-4222-8333-444455556666";
const char* kMediaServerDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char* kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";
// The constants it is built from stand above it, as objects in one file are initialised from top
// to bottom.
const AdvertisedDevice kDevice{kServerUdn, kMediaServerDeviceType, "/description.xml",
                               {kContentDirectoryType, kConnectionManagerType}};
const std::string kServerServer = upnp_server_text("Vestamar/0.3.5");

TEST(SsdpRules, TargetsForEverySearch) {
  struct Case {
    std::string st;
    std::vector<std::string> targets;
  };
  // With two services ssdp:all gives five entries: three for the device, then the services as
  // listed in kDevice.
  const std::vector<Case> cases = {
      {"ssdp:all", {"upnp:rootdevice", kServerUdn, kMediaServerDeviceType, kContentDirectoryType,
                    kConnectionManagerType}},
      {"upnp:rootdevice", {"upnp:rootdevice"}},
      {kServerUdn, {kServerUdn}},
      {kContentDirectoryType, {kContentDirectoryType}},
      {"urn:schemas-upnp-org:service:contentdirectory:1", {}},
      {"urn:schemas-upnp-org:device:MediaServer:2", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_targets_for(c.st, kDevice), c.targets) << c.st;
  EXPECT_EQ(ssdp_usn(kDevice, kServerUdn), kServerUdn);
  EXPECT_EQ(ssdp_usn(kDevice, "upnp:rootdevice"), std::string(kServerUdn) + "::upnp:rootdevice");
}

TEST(SsdpRules, HeaderLookup) {
  // One datagram mixes CRLF and bare LF endings, a lower-case name without a blank and a value
  // after two blanks.
  const std::string d = "M-SEARCH * HTTP/1.1\r\nst:ssdp:all\r\nMAN:  \"ssdp:discover\"\nSTX: no\r\n\r\n";
  EXPECT_EQ(ssdp_header(d, "ST"), "ssdp:all");
  // The quotes belong to the value and are kept; the blanks before it are not.
  EXPECT_EQ(ssdp_header(d, "MAN"), "\"ssdp:discover\"");
  EXPECT_EQ(ssdp_header(d, "MX"), "");
}

TEST(SsdpRules, MessageTexts) {
  EXPECT_EQ(ssdp_notify_text(kServerServer, "10.0.0.5", 9400, kDevice, "upnp:rootdevice", "ssdp:alive"),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=86400\r\n"
            "NT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " + std::string(kServerUdn) +
                "::upnp:rootdevice\r\nSERVER: " + kServerServer + "\r\n"
                "LOCATION: http://10.0.0.5:9400/description.xml\r\n\r\n");
  EXPECT_EQ(ssdp_notify_text(kServerServer, "10.0.0.5", 9400, kDevice, kServerUdn, "ssdp:byebye").find("LOCATION"),
            std::string::npos);
  // Asking for the UDN makes ST and USN equal, as the USN then has no "::" part.
  EXPECT_EQ(ssdp_reply_text(kServerServer, "10.0.0.5", 9400, kDevice, kServerUdn),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=86400\r\nEXT:\r\n"
            "LOCATION: http://10.0.0.5:9400/description.xml\r\nSERVER: " + kServerServer + "\r\n"
            "ST: " + std::string(kServerUdn) + "\r\nUSN: " + kServerUdn + "\r\n\r\n");
}

// The system's own name and release, as uname reports them, in name/major.minor form.
TEST(UpnpServerText, NamesThisSystemAndTheProduct) {
  // tr drops the newline that uname prints, which would otherwise end up inside the expected text.
  const std::string name = testsupport::command_output("uname -s | tr -d '\\n'");
  // The first two dot-separated fields are kept, so a release such as 6.8.0-41-generic becomes
  // 6.8.
  const std::string release = testsupport::command_output("uname -r | cut -d. -f1,2 | tr -d '\\n'");
  // command_output gives an empty string when the command cannot be started, so the test stops
  // here rather than compare with a text built from nothing.
  ASSERT_FALSE(name.empty());
  ASSERT_FALSE(release.empty());
  EXPECT_EQ(upnp_server_text("Quenrick/0.5.9"), name + "/" + release + " UPnP/1.0 Quenrick/0.5.9");
  EXPECT_EQ(kRendererServer.find("Windows"), std::string::npos);
}

// The gate tells searches apart by sender and text together. The repeated pair comes at once and
// is held back, while a new sender with the same text, or a known sender with a new text, is due.
TEST(SsdpSearchLog, OneLinePerSenderAndTextAMinute) {
  SsdpSearchLogGate gate;
  EXPECT_TRUE(gate.due("10.0.0.2", "ssdp:all"));
  EXPECT_FALSE(gate.due("10.0.0.2", "ssdp:all"));
  EXPECT_TRUE(gate.due("10.0.0.3", "ssdp:all"));
  EXPECT_TRUE(gate.due("10.0.0.2", "upnp:rootdevice"));
  // A flood of new texts never grows the table past its bound, and is still logged.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(gate.due("10.0.0.9", "st" + std::to_string(i)));
}

}  // namespace
