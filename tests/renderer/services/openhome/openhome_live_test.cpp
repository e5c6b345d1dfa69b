// The whole renderer with openHome on, in a private network namespace, driven by a
// control point of our own over SOAP and GENA: a playlist of five HTTP FLACs is filled,
// played, skipped, sought, cut and shuffled; every step is checked in IdArray, ReadList
// and the subscribers' events, the DAC's capture is compared with flac -d, and the
// playlist survives a restart and a kill in the middle of a burst of Inserts.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "shared/xml/xml_text.h"
#include "tests/renderer/upnp/gena/loopback_peer.h"
#include "tests/support/command_output.h"
#include "tests/support/env_skip.h"
#include "tests/support/private_netns.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;

// The renderer's bindIp, the media server, the event sink and the M-SEARCH sender all use this one
// address, which the test process takes on when it enters the namespace.
const char* kIp = "10.78.0.1";
// Written to the ini as udn; the discovery check expects it in each answer, followed by two colons
// and the service type.
const char* kUdn = "uuid:22222222-aaaa-4bbb-8ccc-1234567890ab";
// The same text has to appear as outputDevice, in the ini's DAC section heading and as the
// endpoint name in dac.ini. A change made in one place only would leave the renderer looking for a
// device that is not there.
const char* kDac = "Speakers (Playlist USB DAC)";
// SOAP requests go to this port and SUBSCRIBE to the next one. Fixed numbers can be used because
// the private namespace has its own set of ports.
constexpr int kHttpPort = 18400;
constexpr int kEventPort = 18401;
constexpr int kWaitMs = 20000;
// The fifth is long enough to be paused on a slow machine after the steps before.
const double kSeconds[] = {2.6, 3.1, 2.3, 2.9, 6.3};
// Runs parallel to kSeconds. Each track has a different pitch, so that a track played twice,
// skipped or out of order changes the captured samples.
const int kTones[] = {440, 660, 880, 550, 770};

bool wait_until(const std::function<bool()>& ok, int ms = kWaitMs) {
  return testsupport::eventually(ok, ms, 20);
}

// Returns the raw text between the first opening tag of exactly this name, without prefix or
// attributes, and the next closing tag. Entities stay escaped. A missing element and an empty one
// both give an empty string. With the name Id and the value 7 at the start of the body, a is 0, b
// is 5, and one character is taken from offset 4.
std::string element(const std::string& body, const std::string& name) {
  const size_t a = body.find("<" + name + ">");
  const size_t b = body.find("</" + name + ">", a);
  if (a == std::string::npos || b == std::string::npos) return "";
  return body.substr(a + name.size() + 2, b - a - name.size() - 2);
}

// Base64 read back by hand, so that IdArray is checked without the renderer's encoder.
std::vector<uint32_t> id_array_ids(const std::string& text) {
  // A character's position in this string is its six-bit value.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = alphabet.find(c);
    // The padding sign is not in the alphabet, so it ends the loop, and bits that do not fill a
    // byte are dropped. AAAAAQ== gives 36 bits: the bytes 0, 0, 0, 1 and four bits left over,
    // which is the id 1.
    if (v == std::string::npos) break;
    // Older bits run off the top of acc harmlessly: at most twelve of its low bits are still
    // waiting to be taken.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  std::vector<uint32_t> ids;
  // Ids are four bytes each, highest byte first. The casts to uint8_t keep a byte above 127 from
  // being sign-extended over the higher ones where char is signed. An incomplete group at the end
  // is left out.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    ids.push_back(uint32_t(uint8_t(bytes[i])) << 24 | uint32_t(uint8_t(bytes[i + 1])) << 16 |
                  uint32_t(uint8_t(bytes[i + 2])) << 8 | uint8_t(bytes[i + 3]));
  return ids;
}

// Every NOTIFY, by the path its callback names.
class EventSink {
 public:
  // The handler files each body under the path in the request line, which is the callback path
  // given at SUBSCRIBE. The body is stored before the 200 is sent, so an answered NOTIFY can
  // already be found by the test.
  EventSink()
      : peer_(
            [this](int fd) {
              const std::string req = testpeer::read_request(fd);
              const size_t sp = req.find(' ');
              // Takes what stands between the first two spaces: for "NOTIFY /Playlist HTTP/1.1" sp
              // is 6, the second space is at 16, and nine characters from offset 7 give /Playlist.
              const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
              {
                std::lock_guard<std::mutex> lock(mutex_);
                bodies_[path].push_back(testpeer::body(req));
              }
              testpeer::write_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            },
            kIp) {}
  int port() const { return peer_.port(); }
  // Hands out a copy made under the lock, so that callers can walk it while further events arrive.
  // A service not heard from yet gives an empty list.
  std::vector<std::string> bodies(const std::string& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_["/" + service];
  }
  // A NOTIFY for the service holding every one of the property elements.
  bool wait_for(const std::string& service, const std::vector<std::string>& properties, int ms = kWaitMs) {
    // Looks again through everything kept since the sink was made, so an event that arrived before
    // the call counts as well. Nothing is ever removed from the history.
    return wait_until(
        [&] {
          for (const auto& b : bodies(service)) {
            // The properties must stand together in one body; finding them spread over several
            // events is not enough.
            bool all = true;
            for (const auto& p : properties) all = all && b.find(p) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        ms);
  }

 private:
  // The mutex and the map are declared before peer_, so they exist before its handler can run and
  // are destroyed only after peer_ is gone.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> bodies_;
  testpeer::Peer peer_;
};

// Builds the complete property element, so that a search for Id with the value 1 cannot match
// IdArray or the value 10. The value is inserted as it is: callers escape it first, as they do for
// URIs.
std::string property(const std::string& name, const std::string& value) {
  return "<e:property><" + name + ">" + value + "</" + name + "></e:property>";
}

// Runs the renderer as a child process with all its files under a temporary directory, and talks
// to it only over the network and through those files. The directory outlives a restart, which is
// how the saved playlist is found again by the next start().
class OpenHomeLive : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // The child's process id, or -1 while there is none. start() sets it and TearDown() stops
  // whatever is still recorded here, also after a failed assertion.
  pid_t renderer = -1;
  // Track URIs by zero-based index. The first five inserts get the ids 1 to 5, so the entry with a
  // given id has the URI at id - 1.
  std::vector<std::string> uris;
  std::vector<std::string> reference;  // each track as flac -d decodes it

  void TearDown() override { testsupport::stop_program(renderer); }

  fs::path data() const { return dir.path / "Quenrick"; }
  std::string playlist_file() const { return (data() / "Playlist.xml").string(); }

  // Needs the ini and dac.ini to be written already. It returns once the renderer answers SOAP, so
  // callers can send actions straight away; it is also used for the restarts.
  void start() {
    renderer = testsupport::spawn_program(
        {std::string(ORVANE_BIN_DIR) + "/quenrick"},
        {"ProgramData=" + dir.path.string(), "VIRTUAL_DAC_FILE=" + dir.file("dac.ini")}, dir.file("console.txt"));
    ASSERT_GT(renderer, 0);
    // Until the port is open, soap() returns a text without a Value element and transport_state()
    // is empty. Any state at all therefore means that the service is up. The log is added to the
    // message if that takes longer than a minute.
    ASSERT_TRUE(wait_until([&] { return !transport_state().empty(); }, 60000))
        << testsupport::read_text(data() / "Quenrick.log");
  }

  // Posts one action to an OpenHome service and returns the body whatever the HTTP status, because
  // callers also look for fault codes in it. The arguments go in unchanged, so they must be XML
  // that is already escaped.
  std::string soap(const std::string& service, const std::string& action, const std::string& args = "") {
    httplib::Client cli(kIp, kHttpPort);
    cli.set_read_timeout(10, 0);
    // The type is needed twice, as the namespace of the action element and before the # in the
    // SOAPACTION header.
    const std::string type = "urn:av-openhome-org:service:" + service + ":1";
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" +
        type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    auto res = cli.Post("/renderer/" + service, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                        "text/xml; charset=\"utf-8\"");
    // This text has neither a response element nor any tags: value() reports it as a failure,
    // while transport_state() turns it into an empty string to poll on.
    if (!res) return "no answer";
    return res->body;
  }
  // The out-argument of an action that must succeed.
  std::string value(const std::string& service, const std::string& action, const std::string& out,
                    const std::string& args = "") {
    const std::string body = soap(service, action, args);
    // A fault has no element named after the action with Response at its end. Actions without a
    // result are called with an empty out name; element() then finds nothing and an empty string
    // is returned.
    EXPECT_NE(body.find(action + "Response"), std::string::npos) << service << "#" << action << ": " << body;
    return xml_unescape(element(body, out));
  }
  // Goes through soap() and not value(), since an expectation failing while the renderer is still
  // starting would fail the whole test.
  std::string transport_state() {
    const std::string body = soap("Playlist", "TransportState");
    return xml_unescape(element(body, "Value"));
  }

  std::vector<uint32_t> id_array() { return id_array_ids(value("Playlist", "IdArray", "Array")); }

  // IdArray and ReadList of every id agree with the ids expected, in order.
  void expect_playlist(const std::vector<uint32_t>& ids, const std::string& step) {
    EXPECT_EQ(id_array(), ids) << step;
    std::string list;
    for (uint32_t id : ids) list += std::to_string(id) + " ";
    // 999 is the id of no entry. Because the ids read back must equal the expected list exactly,
    // this also checks that an unknown id is skipped and does not make ReadList fail. For the ids
    // 1 and 2 the list sent is "1 2  999", with a double space in it.
    const std::string tracks = value("Playlist", "ReadList", "TrackList", "<IdList>" + list + " 999</IdList>");
    std::vector<uint32_t> got;
    // value() has already removed the SOAP level of escaping, so the entries can be found as tags
    // here. Their Uri and Metadata are still escaped once more, which is why they are cut out
    // first and unescaped afterwards.
    for (size_t p = tracks.find("<Entry>"); p != std::string::npos; p = tracks.find("<Entry>", p + 1)) {
      const std::string entry = tracks.substr(p, tracks.find("</Entry>", p) - p);
      const uint32_t id = static_cast<uint32_t>(std::stoul(element(entry, "Id")));
      got.push_back(id);
      // Only holds for the tracks of the first five inserts, where the id is the track index plus
      // one; the title Tone followed by the id rests on the same rule. This helper cannot be used
      // after the burst of Inserts further down.
      EXPECT_EQ(xml_unescape(element(entry, "Uri")), uris[id - 1]) << step;
      EXPECT_NE(xml_unescape(element(entry, "Metadata")).find("<dc:title>Tone " + std::to_string(id) + "</dc:title>"),
                std::string::npos)
          << step;
    }
    EXPECT_EQ(got, ids) << step;
  }

  // Inserts a track, given by its zero-based index, behind the entry with the id after, or at the
  // front for 0. Returns the new id as text.
  std::string insert(uint32_t after, size_t track) {
    const std::string& uri = uris[track];
    const std::string md = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>Tone " +
                           std::to_string(track + 1) + "</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">" +
                           xml_escape(uri) + "</res></item></DIDL-Lite>";
    // The URI is escaped once inside the DIDL and the whole DIDL again as an argument, so the
    // ampersand in its query passes through two levels. Leaving one out would break the XML or
    // change the URI that comes back.
    return value("Playlist", "Insert", "NewId",
                 "<AfterId>" + std::to_string(after) + "</AfterId><Uri>" + xml_escape(uri) + "</Uri><Metadata>" +
                     xml_escape(md) + "</Metadata>");
  }

  // A snapshot to measure later growth against. The error code overload makes a missing directory
  // give an empty map where the other one would throw.
  std::map<fs::path, uintmax_t> capture_sizes() {
    std::map<fs::path, uintmax_t> sizes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path / "capture", ec)) sizes[e.path()] = e.file_size(ec);
    return sizes;
  }
  // Joins what was added to the capture files since the snapshot, in the order of their names, as
  // the map is sorted by path.
  std::string captured_since(const std::map<fs::path, uintmax_t>& before) {
    std::string played;
    for (const auto& [wav, size] : capture_sizes()) {
      auto it = before.find(wav);
      const std::string bytes = testsupport::read_text(wav);
      // The first 68 bytes of a file never count as sound, even if the file is new. One that grew
      // from 1068 to 5068 bytes adds 4000, a new one of 5068 adds 5000, and one with nothing past
      // 68 adds none.
      const size_t from = std::max<size_t>(68, it == before.end() ? 0 : static_cast<size_t>(it->second));
      if (bytes.size() > from) played += bytes.substr(from);
    }
    return played;
  }
};

// Cuts frames of zeros from both ends and keeps those in between, so that a gap at a join still
// shows. A frame is four bytes, 16 bits for each of two channels. Expected and captured sound both
// go through here, so silence belonging to the tracks themselves is cut alike. Nothing but silence
// gives an empty string.
std::string trim_silence(const std::string& pcm) {
  const std::string zero(4, '\0');
  size_t first = 0;
  while (first + 4 <= pcm.size() && pcm.compare(first, 4, zero) == 0) first += 4;
  // Rounded down to whole frames, 10 bytes to 8 for example, so that the backward steps stay
  // aligned with the forward ones.
  size_t last = pcm.size() / 4 * 4;
  while (last >= first + 4 && pcm.compare(last - 4, 4, zero) == 0) last -= 4;
  return pcm.substr(first, last - first);
}

// Sends one M-SEARCH for `target` from the namespace's LAN address; the answer or "".
std::string search(const std::string& target) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kIp, &from.sin_addr);
  // No port is set, so the system picks one; the answer is sent back to that address and port.
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  // Sends the multicast out through the interface that has this address, not one chosen by the
  // routing table.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  const std::string msg = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
                          target + "\r\n\r\n";
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  char buf[2048];
  // MX lets a device delay its answer by up to a second, and three seconds leave room for that.
  // Datagrams that are not a 200 answer are passed over, and each of them starts a new wait.
  while (answer.empty() && poll(&p, 1, 3000) > 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string reply(buf, static_cast<size_t>(n));
    if (reply.rfind("HTTP/1.1 200", 0) == 0) answer = reply;
  }
  close(fd);
  return answer;
}

bool run_ok(const std::string& command) {
  int status = 0;
  // The tool's error output joins the captured output and so stays out of the test's own.
  testsupport::command_output(command + " 2>&1", &status);
  return status == 0;
}

// Both tools must be found, as the shell's && fails if either is missing. The reason is filled in
// only then and becomes the skip message.
bool have_tools(std::string& why) {
  int status = 0;
  testsupport::command_output("command -v sox && command -v flac", &status);
  if (status != 0) why = "needs sox and flac";
  return status == 0;
}

// One long test, because each stage builds on the one before: the ids, the running track count and
// the collected events all carry over. A step added or removed in the middle shifts the counts
// expected later.
TEST_F(OpenHomeLive, APlaylistPlaysGaplessIsEventedAndSurvives) {
  std::string why;
  // The namespace is entered before the media server, the event sink or the renderer exists, since
  // threads and child processes inherit the one they are started in.
  if (!testsupport::enter_private_lan_netns(kIp, why) || !have_tools(why)) ORVANE_SKIP_WITHOUT(why);
  // Five tones of uneven lengths, served over HTTP as a media server would.
  httplib::Server media;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "t" + std::to_string(i + 1) + ".flac";
    const std::string path = dir.file(name);
    ASSERT_TRUE(run_ok("sox -n -r 44100 -b 16 -c 2 " + path + " synth " +
                                               std::to_string(kSeconds[i]) + " sine " + std::to_string(kTones[i]) +
                                               " vol 0.4"));
    // Decodes to bare little-endian signed samples without a header, the layout of the captured
    // sound, so the two can be compared byte by byte.
    ASSERT_TRUE(run_ok(
        "flac -s -d -f --force-raw-format --endian=little --sign=signed -o " + path + ".raw " + path));
    // Keyed by the path without a query, which is what req.path holds when a URI with its query is
    // asked for. The map is filled before the server's thread starts, so the handler reads it
    // without a lock.
    files["/media/" + name] = testsupport::read_text(path);
    reference.push_back(testsupport::read_text(path + ".raw"));
  }
  media.Get(R"(/media/t\d\.flac)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(files[req.path], "audio/flac");
  });
  // Bound on this thread, so that the port is known when the URIs are built.
  const int media_port = media.bind_to_any_port(kIp);
  std::thread media_thread([&] { media.listen_after_bind(); });
  // Stopped and joined on every way out, a failed assertion too, so that the failure is
  // reported rather than ending the process.
  struct StopMedia {
    httplib::Server& server;
    std::thread& thread;
    ~StopMedia() {
      // stop() is what makes listen_after_bind() return; joining first would wait forever.
      server.stop();
      if (thread.joinable()) thread.join();
    }
  } stop_media{media, media_thread};
  // The query puts an ampersand into each URI, so that every trip through SOAP, DIDL and events
  // also tests the escaping.
  for (int i = 0; i < 5; ++i)
    uris.push_back("http://" + std::string(kIp) + ":" + std::to_string(media_port) + "/media/t" +
                   std::to_string(i + 1) + ".flac?session=a&b=" + std::to_string(i));

  fs::create_directories(data());
  fs::create_directories(dir.path / "capture");
  testsupport::write_text(data() / "Quenrick.ini",
                          std::string("friendlyName = Living Room\nudn = ") + kUdn + "\nbindIp = " + kIp +
                              "\nhttpPort = " + std::to_string(kHttpPort) + "\neventPort = " +
                              std::to_string(kEventPort) + "\nopenHome = 1\noutputDevice = " + kDac +
                              "\nstreamBufMb = 8\noutputBufMb = 16\nlogFile = " + (data() / "Quenrick.log").string() +
                              "\n\n[DAC " + kDac + "]\nbackendPriority = wasapi\n");
  // Describes the virtual DAC, present and able to take 44100 Hz at 16 bits, the format of the
  // tracks. What it is sent is captured in the directory created above.
  testsupport::write_text(dir.file("dac.ini"), std::string("[endpoint]\nname = ") + kDac +
                                                   "\ninstanceId = USB\\VID_1234&PID_0022\\OH\npresent = 1\n"
                                                   "default = 1\nrates = 44100, 48000, 96000\n"
                                                   "formats = 16/16, 24/24, 24/32, 32/32\ncapture = capture\n");
  start();

  // Discovery offers the OpenHome services beside the UPnP ones.
  for (const char* type : {"urn:av-openhome-org:service:Playlist:1", "urn:av-openhome-org:service:Product:1",
                           "urn:schemas-upnp-org:service:AVTransport:1"}) {
    const std::string answer = search(type);
    EXPECT_NE(answer.find(std::string("\r\nST: ") + type + "\r\n"), std::string::npos) << type << ": " << answer;
    // The unique service name joins the device's UDN and the type, so an answer from another
    // device would not pass.
    EXPECT_NE(answer.find(std::string(kUdn) + "::" + type), std::string::npos) << type;
  }

  // A subscriber for each of the five services; each gets its initial event.
  EventSink events;
  const char* services[] = {"Product", "Playlist", "Info", "Time", "Volume"};
  for (const char* service : services) {
    httplib::Client cli(kIp, kEventPort);
    // Built by hand because the HTTP client has no call of its own for the SUBSCRIBE method.
    httplib::Request req;
    req.method = "SUBSCRIBE";
    req.path = std::string("/renderer/") + service;
    // The callback path is the service name, by which EventSink later tells the NOTIFYs apart.
    req.headers = {{"CALLBACK", "<http://" + std::string(kIp) + ":" + std::to_string(events.port()) + "/" +
                                    service + ">"},
                   {"NT", "upnp:event"},
                   {"TIMEOUT", "Second-1800"}};
    auto res = cli.send(req);
    ASSERT_TRUE(res) << service;
    EXPECT_EQ(res->status, 200) << service;
    EXPECT_FALSE(res->get_header_value("SID").empty()) << service;
  }
  EXPECT_TRUE(events.wait_for("Product", {property("ProductRoom", "Living Room"), property("Standby", "false"),
                                          property("SourceCount", "1")}));
  // An empty playlist has an empty IdArray, and the current Id 0 stands for no track.
  EXPECT_TRUE(events.wait_for("Playlist", {property("IdArray", ""), property("TransportState", "Stopped"),
                                           property("Id", "0"), property("TracksMax", "1000")}));
  EXPECT_TRUE(events.wait_for("Info", {property("TrackCount", "0"), property("CodecName", "")}));
  EXPECT_TRUE(events.wait_for("Time", {property("Seconds", "0")}));
  EXPECT_TRUE(events.wait_for("Volume", {property("VolumeMax", "100")}));

  // Five tracks, each after the one before.
  uint32_t after = 0;
  // Begins with 0, the front of the list, then follows each new entry. The ids are given out in
  // order from 1.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(insert(after, i), std::to_string(i + 1));
    after = static_cast<uint32_t>(i + 1);
  }
  expect_playlist({1, 2, 3, 4, 5}, "after five inserts");
  // Five ids take 20 bytes, which Base64 writes as 27 characters and one padding sign.
  EXPECT_TRUE(events.wait_for("Playlist", {property("IdArray", "AAAAAQAAAAIAAAADAAAABAAAAAU=")}));

  // Play may be refused while the engine still probes the DAC.
  std::string play;
  ASSERT_TRUE(wait_until([&] {
    // Sent with soap(), because value() would count each refusal as a failure.
    play = soap("Playlist", "Play");
    return play.find("PlayResponse") != std::string::npos;
  })) << play;
  ASSERT_TRUE(wait_until([&] { return transport_state() == "Playing"; }));
  EXPECT_EQ(value("Playlist", "Id", "Value"), "1");
  expect_playlist({1, 2, 3, 4, 5}, "after Play");
  EXPECT_TRUE(events.wait_for("Playlist", {property("TransportState", "Playing"), property("Id", "1")}));
  // TrackCount goes up each time a track starts, so the first one makes it 1.
  EXPECT_TRUE(events.wait_for("Info", {property("TrackCount", "1"), property("CodecName", "FLAC"),
                                       property("SampleRate", "44100"), property("Uri", xml_escape(uris[0]))}));
  // The metadata is a document inside a property value, so its own tags arrive escaped and are
  // looked for in that form.
  EXPECT_TRUE(events.wait_for("Info", {"&lt;dc:title&gt;Tone 1&lt;/dc:title&gt;"}));

  value("Playlist", "Next", "");
  EXPECT_EQ(value("Playlist", "Id", "Value"), "2");
  expect_playlist({1, 2, 3, 4, 5}, "after Next");
  EXPECT_TRUE(events.wait_for("Info", {property("TrackCount", "2"), property("Uri", xml_escape(uris[1]))}));

  // SeekId takes an entry's id, not its position; the two differ once something has been deleted.
  value("Playlist", "SeekId", "", "<Value>4</Value>");
  EXPECT_EQ(value("Playlist", "Id", "Value"), "4");
  expect_playlist({1, 2, 3, 4, 5}, "after SeekId");
  EXPECT_TRUE(events.wait_for("Playlist", {property("Id", "4")}));

  // Deleting the playing track goes on with the one after it.
  value("Playlist", "DeleteId", "", "<Value>4</Value>");
  EXPECT_EQ(value("Playlist", "Id", "Value"), "5");
  expect_playlist({1, 2, 3, 5}, "after DeleteId");
  // Ids are not given to other entries after a deletion: reading 4 is a fault with code 800, and
  // the entry behind it is still 5.
  EXPECT_NE(soap("Playlist", "Read", "<Id>4</Id>").find("<errorCode>800</errorCode>"), std::string::npos);
  EXPECT_TRUE(events.wait_for("Playlist", {property("Id", "5"), property("IdArray", "AAAAAQAAAAIAAAADAAAABQ==")}));
  // The tracks with the ids 1, 2, 4 and 5 have been started by now, the last one by the deletion.
  EXPECT_TRUE(events.wait_for("Time", {property("TrackCount", "4")}));

  for (const char* mode : {"Repeat", "Shuffle"}) {
    value("Playlist", std::string("Set") + mode, "", "<Value>true</Value>");
    EXPECT_EQ(value("Playlist", mode, "Value"), "true");
    EXPECT_TRUE(events.wait_for("Playlist", {property(mode, "true")})) << mode;
    // Shuffling may change the order of play, but not the order in which IdArray and ReadList give
    // the entries.
    expect_playlist({1, 2, 3, 5}, std::string("after Set") + mode);
  }
  // Both have to be off for the play-through below: Repeat would keep the playlist from ending in
  // Stopped, and Shuffle would change the order of the captured tracks.
  for (const char* mode : {"Shuffle", "Repeat"}) {
    value("Playlist", std::string("Set") + mode, "", "<Value>false</Value>");
    EXPECT_TRUE(events.wait_for("Playlist", {property("Repeat", "false"), property("Shuffle", "false")})) << mode;
  }

  value("Volume", "SetVolume", "", "<Value>30</Value>");
  EXPECT_TRUE(events.wait_for("Volume", {property("Volume", "30")}));
  value("Volume", "SetMute", "", "<Value>true</Value>");
  EXPECT_TRUE(events.wait_for("Volume", {property("Mute", "true")}));
  value("Volume", "SetMute", "", "<Value>false</Value>");
  // Full volume without mute is needed again before the capture is compared, as any scaling would
  // change the samples.
  value("Volume", "SetVolume", "", "<Value>100</Value>");
  EXPECT_TRUE(events.wait_for("Volume", {property("Volume", "100"), property("Mute", "false")}));

  // A pause a second into the track tells Time's subscribers how far it got.
  ASSERT_TRUE(wait_until([&] { return std::atoi(value("Time", "Time", "Seconds").c_str()) >= 1; }));
  value("Playlist", "Pause", "");
  ASSERT_TRUE(wait_until([&] { return transport_state() == "Paused"; }));
  EXPECT_TRUE(events.wait_for("Playlist", {property("TransportState", "Paused")}));
  // Searches by hand, since wait_for() cannot ask for a value to be absent: the event must belong
  // to the fourth track started and report something other than 0 seconds.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& b : events.bodies("Time"))
      if (b.find(property("TrackCount", "4")) != std::string::npos && b.find(property("Seconds", "0")) == std::string::npos)
        return true;
    return false;
  })) << "no Time event with the seconds played";
  value("Playlist", "Play", "");
  ASSERT_TRUE(wait_until([&] { return transport_state() == "Playing"; }));
  EXPECT_EQ(value("Playlist", "Id", "Value"), "5");

  // From a stop, the playlist plays through to its end: the DAC gets the four tracks in
  // the playlist's order, bit for bit, with nothing lost or added at the joins.
  value("Playlist", "Stop", "");
  ASSERT_TRUE(wait_until([&] { return transport_state() == "Stopped"; }));
  // Taken only after Stopped is reported, so that the sound of the earlier steps is not counted.
  const auto before = capture_sizes();
  value("Playlist", "SeekId", "", "<Value>1</Value>");
  // The entries 1, 2 and 3 last 8.0 seconds together, so the last one should be reached well
  // within the limit. Its own 6.3 seconds are covered by the next wait.
  ASSERT_TRUE(wait_until([&] { return value("Playlist", "Id", "Value") == "5"; }, 30000));
  ASSERT_TRUE(wait_until([&] { return transport_state() == "Stopped"; }, 30000));
  // Four tracks were counted before the stop and four are played here. The resume after the pause
  // did not count as a start.
  EXPECT_TRUE(events.wait_for("Time", {property("TrackCount", "8")}));
  // Index 3 is left out because the entry with the id 4 was deleted.
  const std::string want = trim_silence(reference[0] + reference[1] + reference[2] + reference[4]);
  const std::string got = trim_silence(captured_since(before));
  // Compared inside EXPECT_TRUE so that a failure prints two frame counts and not megabytes of
  // samples. The check for an empty reference stops two empty strings from passing as equal.
  EXPECT_TRUE(!want.empty() && got == want) << got.size() / 4 << " frames captured, " << want.size() / 4 << " expected";

  // A plain AVTransport URI takes over from the playlist, which stays as it is.
  httplib::Client avt(kIp, kHttpPort);
  // Posted directly, because soap() builds OpenHome service types only.
  auto set = avt.Post("/renderer/AVTransport",
                      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\""}},
                      "<s:Envelope><s:Body><u:SetAVTransportURI><InstanceID>0</InstanceID><CurrentURI>" +
                          xml_escape(uris[2]) + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"
                          "</u:SetAVTransportURI></s:Body></s:Envelope>",
                      "text/xml");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  // With a transport URI set, no playlist entry is the current one, which is again shown as 0.
  EXPECT_EQ(value("Playlist", "Id", "Value"), "0");
  expect_playlist({1, 2, 3, 5}, "after SetAVTransportURI");

  // Without the DAC the room says so, standby is on and playback is refused.
  std::string hardware = testsupport::read_text(dir.file("dac.ini"));
  // Edits the text held in hardware, so calls must alternate between out and in. Asking for the
  // state it is already in finds nothing to replace, and replace() throws.
  auto plug = [&](bool in) {
    const std::string from = in ? "present = 0" : "present = 1", to = in ? "present = 1" : "present = 0";
    hardware.replace(hardware.find(from), from.size(), to);
    testsupport::write_text(dir.file("dac.tmp"), hardware);
    // The rename swaps the whole file in at once, so the renderer cannot read a half-written one.
    fs::rename(dir.file("dac.tmp"), dir.file("dac.ini"));
  };
  plug(false);
  EXPECT_TRUE(events.wait_for("Product", {property("ProductRoom", "Living Room [No DAC]"), property("Standby", "true")}));
  EXPECT_NE(soap("Playlist", "Play").find("<errorDescription>DAC not connected</errorDescription>"), std::string::npos);
  plug(true);
  EXPECT_TRUE(wait_until([&] {
    const auto bodies = events.bodies("Product");
    // Only the latest event is looked at, since wait_for() would be satisfied by the first one,
    // sent before the DAC was removed.
    return !bodies.empty() && bodies.back().find(property("ProductRoom", "Living Room")) != std::string::npos;
  }));

  // The playlist is back after a restart, not playing.
  ASSERT_TRUE(wait_until([&] {
    // The playlist is saved some time after a change. The file must show the deletion of 4 before
    // the renderer is stopped, or the restart would not test the list expected below.
    const std::string text = testsupport::read_text(playlist_file());
    return text.find("<Id>5</Id>") != std::string::npos && text.find("<Id>4</Id>") == std::string::npos;
  }));
  testsupport::stop_program(renderer);
  start();
  expect_playlist({1, 2, 3, 5}, "after a restart");
  EXPECT_EQ(transport_state(), "Stopped");
  // Nothing to wait for when nothing may happen: with the playlist restored, a play the
  // start-up would wrongly resume shows within this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transport_state(), "Stopped");

  // Killed in a burst of Inserts, just after a quiet window let a save start: the file
  // left behind is the old or the new playlist, and loads whole.
  auto entries_in = [](const std::string& text) {
    size_t n = 0;
    for (size_t p = text.find("<Entry>"); p != std::string::npos; p = text.find("<Entry>", p + 1)) ++n;
    return n;
  };
  // Thirty entries go in at the front, which with the four already there makes 34.
  for (int i = 0; i < 30; ++i) insert(0, 2);
  // The save has begun once its temporary file is there, or is over once the file holds all 34.
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(playlist_file() + ".tmp") || entries_in(testsupport::read_text(playlist_file())) == 34;
  }));
  // These five are what the kill is meant to interrupt; with all of them saved the file would hold
  // 39.
  for (int i = 0; i < 5; ++i) insert(0, 2);
  // SIGKILL cannot be handled, so the renderer gets no chance to finish or repeat a save on its
  // way out.
  kill(renderer, SIGKILL);
  waitpid(renderer, nullptr, 0);
  // waitpid() has already collected the process, and its number may be given to another one.
  // TearDown() must not stop that one if an assertion fails before the next start.
  renderer = -1;
  const std::string left = testsupport::read_text(playlist_file());
  // The closing tag and its newline are 12 characters. A file cut off part way would not end with
  // them.
  EXPECT_EQ(left.substr(left.size() - 12), "</Playlist>\n");
  // 4 means the list from before the burst. Any number from 5 to 33 would be a mixture that no
  // completed save should leave.
  const size_t entries = entries_in(left);
  // A save that began while the last five went in may hold some of them.
  EXPECT_TRUE(entries == 4 || (entries >= 34 && entries <= 39)) << entries;
  start();
  // Every entry counted in the file must come back, so that one dropped silently while loading is
  // noticed.
  EXPECT_EQ(id_array().size(), entries);
  EXPECT_FALSE(fs::exists(playlist_file() + ".damaged"));
}

}  // namespace
