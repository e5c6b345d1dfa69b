/*
 * Checks the pure text side of the responder, with no sockets or threads: which targets a search
 * matches, how a USN is formed, how a header is read from a datagram, and the exact bytes of
 * announcements and replies. One sample device feeds the target, USN and datagram tests. Address
 * and port are passed in as arguments, so the LOCATION line can be compared literally.
 */
#include <gtest/gtest.h>

#include "renderer/upnp/ssdp_responder.h"

namespace {

const char* kUdn = "uuid:11111111-2222-3333-4444-555555555555";
const char* kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";

// Builds a fresh device with three service types for each caller.
AdvertisedDevice renderer_device() {
  return {kUdn, kRenderer, "/renderer/description.xml",
          {kAvt, "urn:schemas-upnp-org:service:RenderingControl:1",
           "urn:schemas-upnp-org:service:ConnectionManager:1"}};
}

TEST(SsdpSearchTargets, AnswersOnlyExactTargets) {
  struct Case {
    std::string st;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"ssdp:all", {"upnp:rootdevice", kUdn, kRenderer}},  // service types are not answered
      {"upnp:rootdevice", {"upnp:rootdevice"}},
      {kUdn, {kUdn}},
      {kAvt, {kAvt}},
      {"urn:schemas-upnp-org:device:MediaRenderer:2", {}},
      {"urn:schemas-upnp-org:device:mediarenderer:1", {}},
      {"", {}},
      {"SSDP:ALL", {}},
  };
  // Targets match byte for byte: a different version number or different letter case gives an
  // empty list, and so does an empty search target.
  for (const auto& c : cases)
    EXPECT_EQ(renderer_ssdp_targets_for(c.st, renderer_device()), c.targets) << c.st;
}

TEST(SsdpSearchTargets, UsnIsUdnAloneOnlyForTheUdn) {
  const AdvertisedDevice d = renderer_device();
  EXPECT_EQ(renderer_ssdp_usn(d, kUdn), kUdn);
  EXPECT_EQ(renderer_ssdp_usn(d, kAvt), std::string(kUdn) + "::" + kAvt);
}

TEST(SsdpHeader, FindsHeadersWithoutRegardToCase) {
  struct Case {
    std::string datagram;
    std::string value;
  };
  // The whole name must match, so STX does not count as ST. Blanks after the colon are optional
  // and dropped, bare line feeds end a line as well, the first of two equal headers wins, and an
  // absent one gives an empty string.
  const std::vector<Case> cases = {
      {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", "ssdp:all"},
      {"M-SEARCH * HTTP/1.1\r\nst:ssdp:all\r\n\r\n", "ssdp:all"},
      {"M-SEARCH * HTTP/1.1\nSt:   upnp:rootdevice\n\n", "upnp:rootdevice"},
      {"M-SEARCH * HTTP/1.1\r\nSTX: nope\r\nMX: 2\r\n\r\n", ""},
      {"M-SEARCH * HTTP/1.1\r\nST: first\r\nST: second\r\n\r\n", "first"},
      {"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(renderer_ssdp_header(c.datagram, "ST"), c.value) << c.datagram;
}

TEST(SsdpDatagrams, AliveCarriesLocationAndByebyeDoesNot) {
  const AdvertisedDevice d = renderer_device();
  EXPECT_EQ(renderer_ssdp_notify_text("192.168.1.20", 8300, d, "upnp:rootdevice", "ssdp:alive"),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=86400\r\n"
            "NT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " + std::string(kUdn) +
            "::upnp:rootdevice\r\nSERVER: Windows/10.0 UPnP/1.0 Quenrick/0.5.9\r\n"
            "LOCATION: http://192.168.1.20:8300/renderer/description.xml\r\n\r\n");
  const std::string bye = renderer_ssdp_notify_text("192.168.1.20", 8300, d, kUdn, "ssdp:byebye");
  EXPECT_EQ(bye.find("LOCATION"), std::string::npos);
  // The line end right after the UDN is part of the match, so a USN with a :: suffix would fail.
  EXPECT_NE(bye.find("USN: " + std::string(kUdn) + "\r\n"), std::string::npos);
}

TEST(SsdpDatagrams, SearchReplyLinesInOrder) {
  // The whole reply is compared, so a change in the order, spelling or line ends of its headers
  // shows up here.
  EXPECT_EQ(renderer_ssdp_reply_text("10.0.0.2", 9000, renderer_device(), kAvt),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=86400\r\nEXT:\r\n"
            "LOCATION: http://10.0.0.2:9000/renderer/description.xml\r\n"
            "SERVER: Windows/10.0 UPnP/1.0 Quenrick/0.5.9\r\nST: " + std::string(kAvt) +
            "\r\nUSN: " + kUdn + "::" + kAvt + "\r\n\r\n");
}

}  // namespace
