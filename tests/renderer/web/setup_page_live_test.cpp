// The whole renderer in a private network, playing to the virtual DAC: its setup page in
// a real browser, and its event streams measured against control requests and its stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "tests/renderer/setup/setup_fixture.h"
#include "tests/renderer/upnp/gena/loopback_peer.h"
#include "tests/support/child_processes.h"
#include "tests/support/env_skip.h"
#include "tests/support/command_output.h"
#include "tests/support/private_netns.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::command_output;
using testsupport::read_text;
using testsupport::write_text;

const char* kIp = "10.77.0.3";
const char* kUdn = "uuid:5e7a9c00-1111-4222-8333-444455556666";
// The virtual DAC's name has to be the same in dac.ini, in outputDevice and in the [DAC ...]
// section, so each is built from this one constant.
const char* kDac = "Speakers (Test USB DAC)";
const std::string kBase = std::string("http://") + kIp + ":8300";

// Posts one action with curl and returns the reply body. The args go into the envelope as they
// are, so a caller must escape the text inside its elements; seconds, when given, receives curl's
// total time.
std::string soap(const std::string& service, const std::string& action, const std::string& args,
                 double* seconds = nullptr) {
  const std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
                           " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + args + "</u:" + action +
                           "></s:Body></s:Envelope>";
  testsupport::TempDir d;
  write_text(d.file("body.xml"), body);
  std::string out = command_output("curl -s -m 10 -w '\\n%{time_total}' -H 'Content-Type: text/xml; charset=\"utf-8\"' "
                                   "-H 'SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action +
                                   "\"' --data-binary @" + d.file("body.xml") + " " + kBase + "/renderer/" + service);
  // curl's -w text follows the body after a line feed, and the body may hold line feeds of its
  // own, so the last one is the border. An output of OK, a line feed and 0.012 gives 0.012 seconds
  // and the body OK.
  size_t nl = out.rfind('\n');
  // Output without a line feed has no time in it; 99 seconds makes it fail a speed check instead
  // of passing as 0.
  if (seconds) *seconds = nl == std::string::npos ? 99 : std::atof(out.c_str() + nl + 1);
  return nl == std::string::npos ? out : out.substr(0, nl);
}

// Each input character is replaced once, so the ampersand of an entity just added is not escaped
// again. An ampersand already in the input is: &lt; comes out as &amp;lt;.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// One M-SEARCH for the renderer's UDN on the private LAN; the reply's LOCATION.
std::string ssdp_location() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, kIp, &src.sin_addr);
  // Port 0 lets the system pick a free port, and the replies come back to this address and port.
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  in_addr ifa{};
  inet_pton(AF_INET, kIp, &ifa);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                         "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") + kUdn + "\r\n\r\n";
  std::string location;
  // UDP may lose a search or its reply, so up to five are sent; each is followed by reading until
  // the one-second receive timeout makes recv fail.
  for (int attempt = 0; attempt < 5 && location.empty(); ++attempt) {
    sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    char buf[2048];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n <= 0) break;
      std::string reply(buf, static_cast<size_t>(n));
      std::smatch m;
      // Only a reply with this renderer's USN counts. The pattern stops before the carriage
      // return, and the match is copied into location while reply, which it points into, still
      // exists.
      if (reply.find(std::string("USN: ") + kUdn) != std::string::npos &&
          std::regex_search(reply, m, std::regex("LOCATION: ([^\r]+)\r", std::regex::icase))) {
        location = m[1];
        break;
      }
    }
  }
  close(fd);
  return location;
}

std::string description_name(const std::string& url) {
  // Matching on local-name leaves the XML namespace out of the query. A failed fetch gives an
  // empty string, which start_renderer takes as not ready yet.
  std::string name = command_output("curl -s -m 5 '" + url + "' | xmllint --xpath 'string(//*[local-name()=\"friendlyName\"])' - 2>/dev/null");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Screenshots of a page test, kept beside the other browser tests' output.
std::string output_folder(const std::string& name) {
  const std::string out = std::string(ORVANE_BIN_DIR) + "/../test-output/" + name;
  fs::create_directories(out);
  return out;
}

// A page script of this folder in node against the renderer's page; what it printed.
std::string run_page_script(const std::string& script, const std::string& out_dir, const std::string& args,
                            int& status) {
  // The script gets the setup page's address first and then args, which the caller quotes for the
  // shell. The timeout ends a hung browser run after 200 seconds with a status other than 0.
  return command_output("ORVANE_TEST_OUTPUT='" + out_dir + "' ORVANE_SOURCE_DIR='" + ORVANE_SOURCE_DIR +
                            "' NODE_PATH='" + ORVANE_SOURCE_DIR + "/tests/support/browser/node_modules' timeout 200 node '" +
                            ORVANE_SOURCE_DIR + "/tests/renderer/web/" + script + "' '" + kBase + "/renderer/setup' " +
                            args + " 2>&1",
                        &status);
}

// The network namespace is entered once for the suite, while every test has its own folder, media
// peer and renderer. A test may call play only after start_renderer, which makes the media peer
// that play names in its address.
class SetupPageLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    in_netns = testsupport::enter_private_lan_netns(kIp, why);
    // A restarted renderer loses its parent when the old process exits. As subreaper this process
    // becomes the parent, so TearDown can find and wait for it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void SetUp() override {
    if (!in_netns) ORVANE_SKIP_WITHOUT(why);
  }
  // Runs after a skipped SetUp too, when no renderer was started and media is null. The children
  // end before the media peer, so no renderer is left reading from it.
  void TearDown() override {
    // The renderers a restart started come to us too: all end before the folder goes.
    EXPECT_TRUE(testsupport::end_child_processes(SIGTERM, 5000)) << "a child outlived the test";
    media.reset();
  }

  // The renderer on the virtual DAC, with a FLAC of `seconds` served by a small media peer.
  void start_renderer(double seconds, const std::vector<std::string>& more_env = {}) {
    // An ASSERT here returns from this function only, so a test must call it inside
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    fs::create_directories(dir.path / "Quenrick");
    ASSERT_EQ(std::system(("sox -q -n -r 44100 -b 16 -c 2 " + dir.file("tone.flac") + " synth " +
                           std::to_string(seconds) + " sine 440 gain -12 2>/dev/null").c_str()),
              0);
    flac = read_text(dir.file("tone.flac"));
    media = std::make_unique<testpeer::Peer>(
        [this](int fd) {
          const std::string req = testpeer::read_request(fd);
          size_t from = 0;
          size_t range = req.find("Range: bytes=");
          // 13 is the length of the text searched for, and stoul stops at the dash. With 1000
          // bytes and a range of 200- the answer is 200-999/1000 with 800 bytes; an end given in
          // the request is not used. The min keeps substr in range when the start lies past the
          // end.
          if (range != std::string::npos) from = std::min(flac.size(), std::stoul(req.substr(range + 13)));
          std::string head = range == std::string::npos ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 206 Partial Content\r\n";
          if (range != std::string::npos)
            head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(flac.size() - 1) + "/" +
                    std::to_string(flac.size()) + "\r\n";
          head += "Content-Type: audio/flac\r\nContent-Length: " + std::to_string(flac.size() - from) + "\r\n\r\n";
          testpeer::write_text(fd, head + flac.substr(from));
        },
        kIp);
    write_text(dir.path / "Quenrick" / "Quenrick.ini",
               std::string("udn=") + kUdn + "\nbindIp=" + kIp + "\nhttpPort=8300\neventPort=8301\n[Audio]\noutputDevice=" +
                   kDac + "\nstreamBufMb=8\noutputBufMb=16\n[DAC " + kDac + "]\nbackendPriority=wasapi\n[Logging]\nlogFile=" +
                   dir.file("Quenrick/Quenrick.log") + "\n");
    write_text(dir.file("dac.ini"), std::string("[endpoint]\nname = ") + kDac +
                                        "\ninstanceId = USB\\VID_1234\npresent = 1\ndefault = 1\n"
                                        "rates = 44100,48000,96000\nformats = 16/16,24/24,24/32\n");
    std::vector<std::string> env = {"ProgramData=" + dir.path.string(), "VIRTUAL_DAC_FILE=" + dir.file("dac.ini")};
    env.insert(env.end(), more_env.begin(), more_env.end());
    renderer = testsupport::spawn_program({std::string(ORVANE_BIN_DIR) + "/quenrick"}, env, dir.file("console.txt"),
                                          true);
    ASSERT_GT(renderer, 0);
    std::string name;
    // A served friendlyName means that the HTTP server is up; with 100 ms before each try it gets
    // at least 30 seconds.
    for (int i = 0; i < 300 && name.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      name = description_name(kBase + "/renderer/description.xml");
    }
    ASSERT_FALSE(name.empty()) << read_text(dir.file("console.txt"));
  }

  // The replies to the first two actions are not looked at: the poll of GetTransportInfo decides,
  // and false means that PLAYING was not seen in 100 tries.
  bool play() {
    const std::string uri = std::string("http://") + kIp + ":" + std::to_string(media->port()) + "/tone.flac";
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Sine &lt;b&gt;Tone&lt;/b&gt;</dc:title><upnp:artist>Test Artist</upnp:artist>"
        "<upnp:album>Test Album</upnp:album><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:02:00.000\">" + uri + "</res></item></DIDL-Lite>";
    // The DIDL is XML carried as text inside XML, so it is escaped whole. The title's &lt; becomes
    // &amp;lt; here, is &lt; again once the envelope is parsed and a plain less-than sign once the
    // DIDL is parsed.
    soap("AVTransport", "SetAVTransportURI",
         "<InstanceID>0</InstanceID><CurrentURI>" + xml_escape(uri) + "</CurrentURI><CurrentURIMetaData>" +
             xml_escape(didl) + "</CurrentURIMetaData>");
    soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
    for (int i = 0; i < 100; ++i) {
      if (soap("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>").find("PLAYING") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static bool in_netns;
  static std::string why;
  testsupport::TempDir dir;
  std::string flac;
  std::unique_ptr<testpeer::Peer> media;
  // The first process only: a renderer that comes back after a restart has another pid, which is
  // not stored here.
  pid_t renderer = -1;
};
bool SetupPageLive::in_netns = false;
std::string SetupPageLive::why;

TEST_F(SetupPageLive, PageShowsTheLiveTrackAndSavesANewNameTheRendererComesBackWith) {
  const std::string node = command_output("command -v node");
  if (node.empty()) ORVANE_SKIP_WITHOUT("node is missing");
  ASSERT_NO_FATAL_FAILURE(start_renderer(120));
  ASSERT_TRUE(play()) << read_text(dir.file("Quenrick/Quenrick.log"));
  // This value is set before the page script makes the renderer restart, and the GetVolume check
  // further down expects it from the new process.
  soap("RenderingControl", "SetVolume",
       "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>35</DesiredVolume>");

  const std::string out_dir = output_folder("setup_page_live");
  int status = 0;
  const std::string result =
      run_page_script("setup_page_test.js", out_dir, "'" + std::string(kDac) + "' 'Kitchen Renderer'", status);
  // Exit code 77 is the script's way to say that it cannot run here, with the reason in its
  // output; it has to be handled before 0 is demanded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) ORVANE_SKIP_WITHOUT(result);
  ASSERT_EQ(status, 0) << result << "\n--- log ---\n" << read_text(dir.file("Quenrick/Quenrick.log"));
  EXPECT_TRUE(fs::exists(out_dir + "/setup-light.png"));
  EXPECT_TRUE(fs::exists(out_dir + "/setup-dark.png"));

  // The renderer that came back is a new process, announced with the new name.
  EXPECT_EQ(description_name(kBase + "/renderer/description.xml"), "Kitchen Renderer");
  const std::string location = ssdp_location();
  ASSERT_FALSE(location.empty());
  EXPECT_EQ(description_name(location), "Kitchen Renderer");
  const Config saved = reload_config(dir.file("Quenrick/Quenrick.ini"));
  EXPECT_EQ(saved.friendlyName, "Kitchen Renderer");
  EXPECT_EQ(saved.idleTimeoutSec, 30);
  EXPECT_EQ(saved.udn, kUdn);
  // The volume came over on the new instance's command line.
  EXPECT_NE(soap("RenderingControl", "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>")
                .find("<CurrentVolume>35</CurrentVolume>"),
            std::string::npos);
  const std::string log = read_text(dir.file("Quenrick/Quenrick.log"));
  EXPECT_NE(log.find("[INFO] [setup] restarting with the new settings"), std::string::npos);
}

// What the page says when something is wrong: the DAC unplugged while playing, an update
// service whose name does not resolve, and every control named for a screen reader.
TEST_F(SetupPageLive, PageSaysTheDacIsGoneAndWhyTheUpdateCheckFailed) {
  const std::string node = command_output("command -v node");
  if (node.empty()) ORVANE_SKIP_WITHOUT("node is missing");
  // Names under .invalid are reserved and never resolve, so the lookup fails on any machine.
  ASSERT_NO_FATAL_FAILURE(start_renderer(120, {"ORVANE_UPDATE_TEST_ORIGIN=https://updates.invalid",
                                               "ORVANE_UPDATE_TEST_KEY=" + std::string(128, '0')}));
  ASSERT_TRUE(play()) << read_text(dir.file("Quenrick/Quenrick.log"));

  const std::string out_dir = output_folder("setup_page_problems");
  int status = 0;
  const std::string result =
      run_page_script("problem_page_test.js", out_dir, "'" + std::string(kDac) + "' '" + dir.file("dac.ini") + "'", status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) ORVANE_SKIP_WITHOUT(result);
  ASSERT_EQ(status, 0) << result << "\n--- log ---\n" << read_text(dir.file("Quenrick/Quenrick.log"));
  for (const char* shot : {"playing-wide.png", "playing-phone.png", "dac-gone-wide.png", "dac-gone-phone.png"})
    EXPECT_TRUE(fs::exists(out_dir + "/" + shot)) << shot;
}

TEST_F(SetupPageLive, FourIdleEventStreamsLeaveControlRequestsFastAndTheStopOnTime) {
  ASSERT_NO_FATAL_FAILURE(start_renderer(10));
  // The same requests without a stream, just before, are the reference: a stream that held
  // a worker would hold a request until its keep-alive 15 s later (curl gives up after 10).
  const auto worst_of_ten = [] {
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
      double t = 0;
      EXPECT_NE(soap("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>", &t).find("CurrentTransportState"),
                std::string::npos);
      // The worst time is kept, because one held request would hardly show in an average of ten.
      worst = std::max(worst, t);
    }
    return worst;
  };
  const double idle = worst_of_ten();

  std::vector<std::unique_ptr<setuptest::StreamClient>> streams;
  for (int i = 0; i < 4; ++i) {
    // The stream client speaks to loopback; here the renderer listens on every address.
    streams.push_back(std::make_unique<setuptest::StreamClient>(8300));
    // The first data line proves that the server is serving this stream before the timing starts.
    ASSERT_TRUE(streams.back()->wait_for("data: ")) << i;
  }
  const double worst = worst_of_ten();
  std::printf("GetTransportInfo with 4 idle event streams: worst %.1f ms of 10 (%.1f ms without)\n", worst * 1000,
              idle * 1000);
  // The added second absorbs noise when the idle time is tiny: 0.02 s without streams allows 1.06
  // s with them.
  EXPECT_LT(worst, 3 * idle + 1.0);

  auto t0 = std::chrono::steady_clock::now();
  kill(renderer, SIGTERM);
  int st = 0;
  pid_t got = 0;
  // Polls instead of blocking, so a renderer that hangs fails the test after 20 seconds with got
  // still 0.
  while ((got = waitpid(renderer, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stop with 4 open event streams: %.0f ms\n", stop_ms);
  ASSERT_EQ(got, renderer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // A stop held by the streams would last until their keep-alive, 15 s, or for ever.
  EXPECT_LT(stop_ms, 10000);
  for (auto& s : streams) EXPECT_TRUE(s->wait_closed(2000));
}

}  // namespace
