// The whole renderer with openHome on, in a private network namespace: a control point
// started while a track plays finds it by a search for one of its services, and one that
// lists devices by service type sees each service go and come back over a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/upnp/ssdp.h"
#include "shared/xml/xml_text.h"
#include "tests/support/command_output.h"
#include "tests/support/env_skip.h"
#include "tests/support/private_netns.h"
#include "tests/support/spawn_program.h"
#include "tests/support/ssdp_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace {

const char* kIp = "10.78.0.1";
const char* kUdn = "uuid:33333333-aaaa-4bbb-8ccc-1234567890ab";
// The same name has to appear in three places: outputDevice and the DAC section of the renderer's
// settings, and the endpoint in dac.ini.
const char* kDac = "Speakers (Discovery USB DAC)";
const char* kProduct = "urn:av-openhome-org:service:Product:1";
constexpr int kHttpPort = 18420;

using Probe = testsupport::SsdpProbe;

bool wait_until(const std::function<bool()>& ok, int ms) {
  return testsupport::eventually(ok, ms, 50);
}

std::string msearch(const std::string& st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + st +
         "\r\n\r\n";
}

// Keeps arrival order and duplicates, so comparing the result with the target list checks order
// and count as well as content.
std::vector<std::string> header_values(const std::vector<std::string>& datagrams, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& d : datagrams) values.push_back(ssdp_header(d, name));
  return values;
}

// Runs the renderer as a separate process whose settings, log and virtual DAC live in a temporary
// directory. The test writes the settings first, then calls start(), and may stop and start the
// process again over the same files. TearDown also runs when an assertion ends the test early, so
// the process is stopped then too.
class SsdpProgram : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  pid_t renderer = -1;

  void TearDown() override { testsupport::stop_program(renderer); }

  // Returns once the device description is served, waiting up to 60 seconds. A failed ASSERT
  // leaves only this function, so callers must wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
  // as well.
  void start() {
    renderer = testsupport::spawn_program(
        {std::string(ORVANE_BIN_DIR) + "/quenrick"},
        {"ProgramData=" + dir.path.string(), "VIRTUAL_DAC_FILE=" + dir.file("dac.ini")}, dir.file("console.txt"),
        true);
    ASSERT_GT(renderer, 0);
    ASSERT_TRUE(wait_until([&] { return !description().empty(); }, 60000)) << log();
  }

  std::string log() const { return testsupport::read_text(dir.path / "Quenrick" / "Quenrick.log"); }

  // An empty result covers both no connection and a status other than 200, which lets start() use
  // it as the sign that the renderer is not ready.
  std::string description() {
    httplib::Client cli(kIp, kHttpPort);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/renderer/description.xml");
    return res && res->status == 200 ? res->body : "";
  }

  // The service types the device description names, in its order.
  std::vector<std::string> service_types() {
    const std::string body = description();
    std::vector<std::string> types;
    for (size_t p = body.find("<serviceType>"); p != std::string::npos; p = body.find("<serviceType>", p + 1)) {
      // 13 is the length of the opening tag. With the tag at 100 the value starts at 113, and a
      // closing tag found at 150 gives 37 characters.
      const size_t from = p + 13;
      types.push_back(body.substr(from, body.find("</serviceType>", from) - from));
    }
    return types;
  }

  // Returns the body of a fault just like that of a success, and an empty string if no answer
  // came, so callers search the text for what they expect. The arguments are inserted as raw XML
  // and must be escaped beforehand. The type is built in the schemas-upnp-org domain, so openHome
  // services cannot be called through it.
  std::string soap(const std::string& service, const std::string& action, const std::string& args) {
    httplib::Client cli(kIp, kHttpPort);
    cli.set_read_timeout(10, 0);
    const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" + type +
        "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    auto res = cli.Post("/renderer/" + service, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                        "text/xml; charset=\"utf-8\"");
    return res ? res->body : "";
  }
};

TEST_F(SsdpProgram, FoundWhilePlayingAndEveryServiceIsAnnouncedOverARestart) {
  std::string why;
  // Must come before the renderer is spawned and the probes are opened: a child process and a new
  // socket belong to the namespace that is current when they are made.
  if (!testsupport::enter_private_lan_netns(kIp, why)) ORVANE_SKIP_WITHOUT(why);
  if (testsupport::command_output("command -v sox").empty()) ORVANE_SKIP_WITHOUT("needs sox");
  const std::string tone = dir.file("tone.flac");
  // Sixty seconds of tone at 44100 Hz, 16 bit, stereo. The rate and sample size are among those
  // dac.ini offers, and the length leaves ample time for the searches, which collect for about two
  // seconds, to happen during play.
  ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 " + tone + " synth 60 sine 440 vol 0.3").c_str()), 0);

  std::filesystem::create_directories(dir.path / "Quenrick");
  std::filesystem::create_directories(dir.path / "capture");
  testsupport::write_text(dir.path / "Quenrick" / "Quenrick.ini",
                          std::string("udn = ") + kUdn + "\nbindIp = " + kIp + "\nhttpPort = " +
                              std::to_string(kHttpPort) + "\neventPort = " + std::to_string(kHttpPort + 1) +
                              "\nopenHome = 1\noutputDevice = " + kDac +
                              "\nstreamBufMb = 8\noutputBufMb = 16\nlogFile = " +
                              (dir.path / "Quenrick" / "Quenrick.log").string() + "\n\n[DAC " + kDac +
                              "]\nbackendPriority = wasapi\n");
  testsupport::write_text(dir.file("dac.ini"), std::string("[endpoint]\nname = ") + kDac +
                                                   "\ninstanceId = USB\\VID_1234&PID_0033\\SD\npresent = 1\n"
                                                   "default = 1\nrates = 44100, 48000\n"
                                                   "formats = 16/16, 24/24, 24/32\ncapture = capture\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> targets = {"upnp:rootdevice", kUdn, "urn:schemas-upnp-org:device:MediaRenderer:1"};
  const std::vector<std::string> services = service_types();
  ASSERT_EQ(services.size(), 8u) << description();
  // Three device targets and eight services make 11, in the order in which searches and
  // announcements are later expected to list them.
  targets.insert(targets.end(), services.begin(), services.end());

  // Play may be refused while the engine still probes the DAC.
  soap("AVTransport", "SetAVTransportURI",
       "<InstanceID>0</InstanceID><CurrentURI>file://" + xml_escape(tone) +
           "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
  ASSERT_TRUE(wait_until(
      [&] {
        // Sent again on each poll, since a refused Play is not retried by anything else here.
        soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
        return soap("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>").find("PLAYING") !=
               std::string::npos;
      },
      20000))
      << log();
  // Well into the track, so that the renderer has long since marked itself playing.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string info = soap("AVTransport", "GetPositionInfo", "<InstanceID>0</InstanceID>");
        const size_t at = info.find("<RelTime>");
        // 9 is the length of the RelTime tag, and the 7 characters after it are the time. 0:00:00
        // and 0:00:01 are turned down, so the wait ends at 0:00:02 or later.
        return at != std::string::npos && info.compare(at + 9, 7, "0:00:00") != 0 &&
               info.compare(at + 9, 7, "0:00:01") != 0;
      },
      20000))
      << log();

  // A control point started now asks once for the Product service and once for everything.
  Probe client(false, kIp, kIp);
  client.send_group(msearch(kProduct));
  const auto product = client.collect(1000, "HTTP/1.1 200 OK");
  ASSERT_EQ(product.size(), 1u) << log();
  EXPECT_EQ(ssdp_header(product[0], "USN"), std::string(kUdn) + "::" + kProduct);
  EXPECT_EQ(ssdp_header(product[0], "LOCATION"),
            "http://" + std::string(kIp) + ":" + std::to_string(kHttpPort) + "/renderer/description.xml");
  client.send_group(msearch("ssdp:all"));
  EXPECT_EQ(header_values(client.collect(1000, "HTTP/1.1 200 OK"), "ST"), targets);
  // Confirms that the track was still playing after the last search, so the answers above really
  // were given during play.
  EXPECT_NE(soap("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>").find("PLAYING"), std::string::npos);

  // A restart: a byebye for every target as it stops, an alive for every one as it is back.
  Probe group(true, "", kIp);
  // The group socket is already open at this point, because multicast is not kept for a listener
  // that joins later.
  testsupport::stop_program(renderer);
  renderer = -1;
  const std::vector<std::string> bye = group.collect(1000, "NOTIFY");
  // A set, since a byebye may be sent more than once. Each target must appear and no others may.
  std::set<std::string> gone;
  for (const auto& d : bye)
    if (ssdp_header(d, "NTS") == "ssdp:byebye") gone.insert(ssdp_header(d, "NT"));
  EXPECT_EQ(gone, std::set<std::string>(targets.begin(), targets.end()));

  // The alives may go out before start() sees the description. They wait in the group socket,
  // which stays open over the restart.
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> alive;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& d : group.collect(200, "NOTIFY"))
          if (ssdp_header(d, "NTS") == "ssdp:alive") alive.push_back(ssdp_header(d, "NT"));
        // Stops at 11 or more. The comparison below then demands exactly the 11 targets in order,
        // so a repeated or stray alive fails it.
        return alive.size() >= targets.size();
      },
      10000));
  EXPECT_EQ(alive, targets);
  client.send_group(msearch("ssdp:all"));
  EXPECT_EQ(header_values(client.collect(1000, "HTTP/1.1 200 OK"), "ST"), targets);
}

}  // namespace
