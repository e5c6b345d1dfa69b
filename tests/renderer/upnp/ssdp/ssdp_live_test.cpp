// The responder on a real socket, in a private network namespace, against our own probe
// sockets and against gssdp-discover.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "shared/net/net_client.h"
#include "renderer/upnp/ssdp_responder.h"
#include "tests/support/captured_log.h"
#include "tests/support/command_output.h"
#include "tests/support/private_netns.h"
#include "tests/support/ssdp_flood.h"
#include "tests/support/ssdp_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"

namespace {

const char* kUdn = "uuid:0a0b0c0d-1111-2222-3333-444455556666";
const char* kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";

using Probe = testsupport::SsdpProbe;

std::string msearch(const std::string& st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\nST: " + st + "\r\n\r\n";
}

std::string header_of(const std::string& d, const std::string& name) {
  return ssdp_header(d, name);
}

using testsupport::CapturedLog;

std::string run(const std::string& command) { return testsupport::command_output(command); }

// One process-wide responder, so the whole life cycle is one scenario.
TEST(SsdpResponderLive, AnnouncesAnswersWhilePlayingTooAndSaysGoodbyeOnce) {
  std::string why;
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);

  // The namespace routes only multicast, so no LAN address can be guessed.
  EXPECT_EQ(guess_local_ip(), "127.0.0.1");

  CapturedLog log;
  Probe group(true);
  Probe client(false);
  const std::string client_port = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(client.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
  }();
  Config cfg;
  cfg.bindIp = "127.0.0.1";
  cfg.httpPort = 8300;
  std::vector<AdvertisedDevice> devices = {
      {kUdn, kRenderer, "/renderer/description.xml",
       {kAvt, "urn:schemas-upnp-org:service:RenderingControl:1",
        "urn:schemas-upnp-org:service:ConnectionManager:1"}}};
  std::thread responder(renderer_ssdp_thread, devices, cfg);

  // Start-up: one alive for each of the device's targets and then for each service type.
  std::vector<std::string> targets = {"upnp:rootdevice", kUdn, kRenderer};
  targets.insert(targets.end(), devices[0].serviceTypes.begin(), devices[0].serviceTypes.end());
  auto alive = group.collect(500, "NOTIFY");
  ASSERT_EQ(alive.size(), targets.size());
  for (size_t i = 0; i < alive.size(); ++i) EXPECT_EQ(header_of(alive[i], "NT"), targets[i]);
  EXPECT_EQ(header_of(alive[0], "LOCATION"), "http://127.0.0.1:8300/renderer/description.xml");

  // Searches: every target the rules give, sent back to the asking port.
  client.send_group(msearch("ssdp:all"));
  auto all = client.collect(400, "HTTP/1.1 200 OK");
  ASSERT_EQ(all.size(), targets.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(header_of(all[i], "ST"), targets[i]);
  client.send_group(msearch(kAvt));
  auto avt = client.collect(400, "HTTP/1.1 200 OK");
  ASSERT_EQ(avt.size(), 1u);
  EXPECT_EQ(header_of(avt[0], "USN"), std::string(kUdn) + "::" + kAvt);
  client.send_group(msearch("urn:schemas-upnp-org:device:MediaRenderer:2"));
  EXPECT_TRUE(client.collect(300, "HTTP/1.1").empty());

  // Oversized and malformed datagrams are dropped and the responder keeps answering.
  client.send_group("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nX: " + std::string(5000, 'a') + "\r\n\r\n");
  client.send_group("M-SEA");
  client.send_group(std::string("M-SEARCH\0\0\0garbage", 19));
  EXPECT_TRUE(client.collect(300, "HTTP/1.1").empty());
  client.send_group(msearch("upnp:rootdevice"));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), 1u);

  // A repeated search is answered each time but logged once a minute.
  client.send_group(msearch("upnp:rootdevice"));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), 1u);
  EXPECT_EQ(log.count("search from 127.0.0.1:" + client_port + " for upnp:rootdevice - answered"), 1u);
  EXPECT_EQ(log.count("search from 127.0.0.1:" + client_port +
                      " for urn:schemas-upnp-org:device:MediaRenderer:2\n"), 1u);

  // An independent control-point stack finds the root device and each service type.
  for (std::string target : {std::string(kRenderer), std::string(kAvt),
                             std::string("urn:schemas-upnp-org:service:RenderingControl:1"),
                             std::string("urn:schemas-upnp-org:service:ConnectionManager:1")}) {
    std::string out = run("gssdp-discover -i lo --timeout=2 -t " + target + " 2>&1");
    EXPECT_NE(out.find(std::string(kUdn) + "::" + target), std::string::npos)
        << target << ":\n" << out;
    EXPECT_NE(out.find("http://127.0.0.1:8300/renderer/description.xml"), std::string::npos) << out;
  }

  // While playing searches are answered as when stopped.
  renderer_ssdp_set_playing(true);
  client.send_group(msearch(kUdn));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), 1u);
  client.send_group(msearch("ssdp:all"));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), targets.size());
  EXPECT_EQ(log.count(std::string("for ") + kUdn + " - answered"), 1u);
  renderer_ssdp_set_playing(false);

  // A name change re-announces: byebye then alive for each target.
  group.collect(100, "");  // drop what the searches left on the group socket
  renderer_ssdp_reannounce(true);
  auto again = group.collect(400, "NOTIFY");
  ASSERT_EQ(again.size(), 2 * targets.size());
  EXPECT_EQ(header_of(again[0], "NTS"), "ssdp:byebye");
  EXPECT_EQ(header_of(again.back(), "NTS"), "ssdp:alive");

  // Goodbye: the first call sends; a second call and a re-announce send nothing more.
  // The thread repeats the byebye once as it ends.
  renderer_ssdp_byebye();
  renderer_ssdp_byebye();
  renderer_ssdp_reannounce(false);
  responder.join();
  auto bye = group.collect(400, "NOTIFY");
  ASSERT_EQ(bye.size(), 2 * targets.size());
  for (const auto& d : bye) {
    EXPECT_EQ(header_of(d, "NTS"), "ssdp:byebye");
    EXPECT_EQ(d.find("LOCATION"), std::string::npos);
  }
}

TEST(SsdpResponderLive, ASearchFloodIsAnsweredWithinAPerSourceBudget) {
  std::string why;
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);
  Config cfg;
  cfg.bindIp = "127.0.0.1";
  cfg.httpPort = 8300;
  std::vector<AdvertisedDevice> devices = {
      {kUdn, kRenderer, "/renderer/description.xml", {kAvt, "urn:schemas-upnp-org:service:ConnectionManager:1"}}};
  testsupport::expect_search_flood_within_budget([&] { return std::thread(renderer_ssdp_thread, devices, cfg); },
                                                 renderer_ssdp_byebye, msearch("ssdp:all"), 5);
}

}  // namespace
