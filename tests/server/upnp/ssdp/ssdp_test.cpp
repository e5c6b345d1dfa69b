// The MediaServer's discovery responder on a real socket in a private network namespace,
// against our own probe sockets and gssdp-discover.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "server/base/server_log.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/ssdp.h"
#include "shared/net/search_reply_gate.h"
#include "tests/support/private_netns.h"
#include "tests/support/command_output.h"
#include "tests/support/ssdp_flood.h"
#include "tests/support/ssdp_probe.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"

namespace {

const char* kUdn = "uuid:0a0b0c0d-1111-4222-8333-444455556666";
const AdvertisedDevice kDevice{kUdn, kMediaServerDeviceType, kDescriptionPath,
                               {kContentDirectoryType, kConnectionManagerType}};

using Probe = testsupport::SsdpProbe;

// The method is a parameter so that a test can send a wrongly cased one in an otherwise valid
// search. The empty line at the end closes the header block.
std::string msearch(const std::string& st, const std::string& method = "M-SEARCH") {
  return method + " * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + st +
         "\r\n\r\n";
}

using testsupport::CapturedLog;

std::string run(const std::string& command) { return testsupport::command_output(command); }

// One process-wide responder, so the whole life cycle is one scenario.
TEST(SsdpLive, AnnouncesAnswersAndSaysGoodbyeOnce) {
  std::string why;
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);
  server_log_init(1, true);
  CapturedLog log;
  // Both probes and the log capture are set up before the responder starts, because its first
  // announcements go out at once and would otherwise be missed. The group probe collects the
  // NOTIFY messages, and the client sends searches and collects the replies to its own port.
  Probe group(true);
  Probe client(false);
  // The client's port is part of the text, so the log counts below leave out searches from other
  // sockets, such as those of gssdp-discover.
  const std::string from = "search from 127.0.0.1:" + std::to_string(client.port()) + " for ";
  ServerConfig cfg;
  cfg.httpPort = 9400;
  std::thread responder(server_ssdp_thread, cfg, std::string("127.0.0.1"), kDevice);

  // An alive for the device's targets and then for each service type.
  const std::vector<std::string> targets = {"upnp:rootdevice", kUdn, kMediaServerDeviceType,
                                            kContentDirectoryType, kConnectionManagerType};
  auto alive = group.collect(500, "NOTIFY");
  // Asserted because the loop below uses the same index for both lists. The responder must also
  // keep this order.
  ASSERT_EQ(alive.size(), targets.size());
  for (size_t i = 0; i < alive.size(); ++i) EXPECT_EQ(ssdp_header(alive[i], "NT"), targets[i]);
  for (const auto& d : alive) {
    EXPECT_EQ(ssdp_header(d, "NTS"), "ssdp:alive");
    EXPECT_EQ(ssdp_header(d, "LOCATION"), "http://127.0.0.1:9400/description.xml");
  }

  client.send_group(msearch("ssdp:all"));
  auto all = client.collect(400, "HTTP/1.1 200 OK");
  ASSERT_EQ(all.size(), targets.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(ssdp_header(all[i], "ST"), targets[i]);
  // Entry 1 is the device's own UDN, whose USN is the bare UDN. For a type, the USN is the UDN,
  // two colons and the type, as the gssdp-discover check below expects.
  EXPECT_EQ(ssdp_header(all[1], "USN"), kUdn);
  client.send_group(msearch(kConnectionManagerType));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), 1u);
  // Three messages that must get no reply: a method in lower case, a NOTIFY, and a search for a
  // device version that is not offered. One wait covers them together.
  client.send_group(msearch("ssdp:all", "m-search"));
  client.send_group("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n");
  client.send_group(msearch("urn:schemas-upnp-org:device:MediaServer:9"));
  EXPECT_TRUE(client.collect(400, "HTTP/1.1").empty());
  // Answered every time, logged once a minute.
  client.send_group(msearch(kConnectionManagerType));
  EXPECT_EQ(client.collect(400, "HTTP/1.1 200 OK").size(), 1u);
  EXPECT_EQ(log.count(from + kConnectionManagerType + " - answered"), 1u);
  // The line break directly after the target shows that this search was logged without the
  // "answered" ending.
  EXPECT_EQ(log.count(from + "urn:schemas-upnp-org:device:MediaServer:9\n"), 1u);

  // An independent control-point stack finds the device and both services.
  for (const std::string& target : {std::string(kMediaServerDeviceType), std::string(kContentDirectoryType),
                                   std::string(kConnectionManagerType)}) {
    // The time-out makes the tool end by itself, and its error output is merged in so that a
    // failed check can print it.
    std::string out = run("gssdp-discover -i lo --timeout=2 -t " + target + " 2>&1");
    EXPECT_NE(out.find(std::string(kUdn) + "::" + target), std::string::npos) << target << ":\n" << out;
    EXPECT_NE(out.find("http://127.0.0.1:9400/description.xml"), std::string::npos) << out;
  }

  // Empties the group probe first. The searches and the client's own NOTIFY went to the same
  // group, and that NOTIFY would otherwise be counted among the goodbyes.
  group.collect(100, "");
  server_ssdp_byebye();
  // The second call must add nothing: the message count and the single log line below hold only if
  // the goodbye ran once.
  server_ssdp_byebye();
  client.send_group(msearch("ssdp:all"));  // wakes the thread, which then ends quietly
  responder.join();
  // Once the goodbye is said, even a valid search for everything stays unanswered.
  EXPECT_TRUE(client.collect(200, "HTTP/1.1").empty());
  auto bye = group.collect(400, "NOTIFY");
  // Each of the five targets is taken back twice, which gives the ten messages named in the log
  // line.
  ASSERT_EQ(bye.size(), 2 * targets.size());
  for (const auto& d : bye) {
    EXPECT_EQ(ssdp_header(d, "NTS"), "ssdp:byebye");
    EXPECT_EQ(d.find("LOCATION"), std::string::npos);
  }
  EXPECT_EQ(log.count("said goodbye on the network: 10 of 10 messages sent\n"), 1u);
}

TEST(SsdpLive, ASearchFloodIsAnsweredWithinAPerSourceBudget) {
  std::string why;
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);
  ServerConfig cfg;
  cfg.httpPort = 9400;
  // The helper gets a way to start the responder and server_ssdp_byebye to end it, so it controls
  // the thread's life. std::thread copies cfg, so the thread does not use this function's local.
  testsupport::expect_search_flood_within_budget(
      [&] { return std::thread(server_ssdp_thread, cfg, std::string("127.0.0.1"), kDevice); },
      server_ssdp_byebye, msearch("ssdp:all"), 5);
}

// Only hosts of this machine's subnets are answered at all.
TEST(SsdpLive, OnlyLocalSendersAreAnswered) {
  std::string why;
  // This namespace has a LAN address, unlike the other tests, so there is a subnet to be inside or
  // outside of. The gate is asked directly and no responder runs.
  if (!testsupport::enter_private_lan_netns("10.78.0.1", why)) ORVANE_SKIP_WITHOUT(why);
  SearchReplyGate gate;
  for (const char* ip : {"10.78.0.1", "10.78.0.77", "127.0.0.1"}) EXPECT_TRUE(gate.allow(ip, 3)) << ip;
  for (const char* ip : {"10.78.1.77", "192.168.1.20", "8.8.8.8", "not an address"})
    EXPECT_FALSE(gate.allow(ip, 3)) << ip;
}

}  // namespace
