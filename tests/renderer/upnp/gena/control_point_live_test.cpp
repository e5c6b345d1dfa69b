// The whole renderer program in a private network namespace, driven by a GUPnP control
// point: discovery, descriptions, RenderingControl actions, the transport's states and
// the events of every service; and control points that come and go without unsubscribing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/renderer/upnp/gena/loopback_peer.h"
#include "tests/support/private_netns.h"
#include "tests/support/raw_exchange.h"
#include "tests/support/command_output.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"

namespace {

const char* kIp = "10.77.0.1";
const char* kUdn = "uuid:12345678-aaaa-4bbb-8ccc-1234567890ab";

std::string run(const std::string& command, int& status) { return testsupport::command_output(command, &status); }

// A renderer on a virtual DAC with the control point's steps; `media` "-" skips playback.
struct LiveRun {
  std::string out;
  int status = 0;
  std::string description_udn;
};

// The renderer started on a virtual DAC, once its description answers; 0 when it did not
// start.
pid_t start_renderer(const testsupport::TempDir& dir, const std::vector<std::string>& extra_ini,
                     std::string& description_udn) {
  std::filesystem::create_directories(dir.path / "Quenrick");
  std::string ini = std::string("udn=") + kUdn + "\nbindIp=" + kIp +
                    // Small engine buffers: the renderer is up quickly even on a busy machine.
                    "\nhttpPort=18300\neventPort=18301\nstreamBufMb=8\noutputBufMb=16\nlogFile=" +
                    dir.file("Quenrick/Quenrick.log") + "\n";
  for (const auto& line : extra_ini) ini += line + "\n";
  testsupport::write_text(dir.path / "Quenrick" / "Quenrick.ini", ini);
  testsupport::write_text(dir.file("dac.ini"),
                          "[endpoint]\nname = Speakers (Test USB DAC)\ninstanceId = USB\\VID_1234\n"
                          "present = 1\ndefault = 1\nrates = 44100,48000\n"
                          "formats = 16/16,24/24,24/32,32/32\n");
  pid_t renderer = testsupport::spawn_program({std::string(ORVANE_BIN_DIR) + "/quenrick"},
                         {"ProgramData=" + dir.path.string(), "VIRTUAL_DAC_FILE=" + dir.file("dac.ini")},
                         dir.file("console.txt"));
  if (renderer <= 0) return 0;
  // The description URL answers XML that an independent parser reads.
  int status = 0;
  for (int i = 0; i < 200 && description_udn.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    description_udn = run(std::string("curl -s -m 2 http://") + kIp +
                              ":18300/renderer/description.xml | xmllint --xpath "
                              "'string(//*[local-name()=\"UDN\"])' - 2>/dev/null",
                          status);
  }
  return renderer;
}

LiveRun run_renderer_and_control_point(const testsupport::TempDir& dir, const std::string& media,
                                       const std::vector<std::string>& extra_ini) {
  LiveRun r;
  const pid_t renderer = start_renderer(dir, extra_ini, r.description_udn);
  if (renderer <= 0) return r;
  r.out = run("timeout 60 /usr/bin/python3 " + std::string(ORVANE_SOURCE_DIR) +
                  "/tests/renderer/upnp/gena/gupnp_control_point.py v0 " + kUdn + " " + media +
                  " 2>&1",
              r.status);
  testsupport::stop_program(renderer);
  return r;
}

bool have_gupnp(std::string& why) {
  int status = 0;
  run("/usr/bin/python3 -c \"import gi; gi.require_version('GUPnP', '1.6')\" 2>&1", status);
  if (status != 0) why = "needs python3-gi with gir1.2-gupnp-1.6";
  return status == 0;
}

TEST(ControlPointLive, GupnpFindsTheRendererSetsTheVolumeAndIsToldOfIt) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kIp, why) || !have_gupnp(why)) ORVANE_SKIP_WITHOUT(why);
  testsupport::TempDir dir;
  LiveRun r = run_renderer_and_control_point(dir, "-", {});
  EXPECT_EQ(r.description_udn, std::string(kUdn) + "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("FOUND " + std::string(kUdn)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VOLUME 35"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<Volume channel=\"Master\" val=\"35\"/>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<TransportState val=\"STOPPED\"/>"), std::string::npos) << r.out;
  // ConnectionManager's initial event tells what GetProtocolInfo tells.
  EXPECT_NE(r.out.find("CM SINK MATCHES"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
}

// A small media server for a tone of `seconds`: the whole file, or the tail a Range asks for.
std::unique_ptr<testpeer::Peer> serve_tone(const testsupport::TempDir& dir, int seconds, std::string& url) {
  int status = 0;
  run("sox -n -r 44100 -b 16 -c 2 " + dir.file("tone.flac") + " synth " + std::to_string(seconds) +
          " sine 440 2>&1",
      status);
  if (status != 0) return nullptr;
  auto flac = std::make_shared<std::string>(testsupport::read_text(dir.file("tone.flac")));
  auto media = std::make_unique<testpeer::Peer>(
      [flac](int fd) {
        const std::string req = testpeer::read_request(fd);
        std::size_t from = 0;
        std::size_t range = req.find("Range: bytes=");
        if (range != std::string::npos) from = std::stoul(req.substr(range + 13));
        if (from > flac->size()) from = flac->size();
        std::string head = range == std::string::npos ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 206 Partial Content\r\n";
        if (range != std::string::npos)
          head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(flac->size() - 1) +
                  "/" + std::to_string(flac->size()) + "\r\n";
        head += "Content-Type: audio/flac\r\nContent-Length: " + std::to_string(flac->size() - from) +
                "\r\n\r\n";
        testpeer::write_text(fd, head + flac->substr(from));
      },
      kIp);
  url = std::string("http://") + kIp + ":" + std::to_string(media->port()) + "/tone.flac";
  return media;
}

// Play, Pause, a volume set while paused, Play and Stop, with OpenHome off and on; with
// it on, the control point also follows Time, from which OpenHome control points draw
// their progress bar.
TEST(ControlPointLive, TransportStatesAndTimeReachTheSubscriber) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kIp, why) || !have_gupnp(why)) ORVANE_SKIP_WITHOUT(why);
  for (bool openhome : {false, true}) {
    SCOPED_TRACE(openhome ? "openHome on" : "openHome off");
    testsupport::TempDir dir;
    std::string url;
    const auto media = serve_tone(dir, 12, url);
    ASSERT_TRUE(media) << "sox could not make the fixture";
    std::vector<std::string> ini = {"outputDevice=Speakers (Test USB DAC)"};
    if (openhome) ini.push_back("openHome=1");
    LiveRun r = run_renderer_and_control_point(dir, url, ini);
    // A Play answered 701 is a playback that failed, not a missing tool.
    EXPECT_EQ(r.out.find("Need to setup DAC (701)"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // A pause, and a volume set while paused, are evented like any other state.
    EXPECT_NE(r.out.find("STATES STOPPED,PLAYING,PAUSED_PLAYBACK,PLAYING,STOPPED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<Volume channel=\"Master\" val=\"36\"/>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
    if (!openhome) continue;
    const std::size_t line = r.out.find("SECONDS ");
    ASSERT_NE(line, std::string::npos) << r.out;
    std::istringstream seconds(r.out.substr(line + 8, r.out.find('\n', line) - line - 8));
    std::vector<int> values;
    for (int v; seconds >> v;) values.push_back(v);
    // Told as the track plays, not once per track: the position rises through several
    // values (a repeat comes only with a change of another of Time's values).
    ASSERT_GE(std::set<int>(values.begin(), values.end()).size(), 4u) << r.out;
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]) << r.out;
  }
}

// Control points that restart on a new port and never unsubscribe: each later one still
// finds room, and the last gets its events.
TEST(ControlPointLive, ControlPointsThatVanishLeaveRoomForTheNext) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kIp, why)) ORVANE_SKIP_WITHOUT(why);
  testsupport::TempDir dir;
  std::string udn;
  const pid_t renderer = start_renderer(dir, {"openHome=1"}, udn);
  ASSERT_GT(renderer, 0);
  ASSERT_EQ(udn, std::string(kUdn) + "\n");
  const std::vector<std::string> services = {"AVTransport", "RenderingControl", "ConnectionManager", "Product",
                                             "Playlist",    "Info",             "Time",              "Volume"};
  for (int cp = 0; cp < 13; ++cp) {
    SCOPED_TRACE("control point " + std::to_string(cp + 1));
    testpeer::NotifyReceiver rx;
    for (const auto& service : services) {
      const std::string reply = raw_exchange(18301, "SUBSCRIBE /renderer/" + service +
                                                        " HTTP/1.1\r\nHOST: x\r\nCALLBACK: <" + rx.url("/" + service) +
                                                        ">\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n");
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << service << ": " << reply;
    }
    // Every service with values sends its initial event; then this control point is gone.
    const auto got = rx.wait_for(services.size() - 1, 20000);
    EXPECT_GE(got.size(), services.size() - 1);
  }
  testsupport::stop_program(renderer);
}

}  // namespace
