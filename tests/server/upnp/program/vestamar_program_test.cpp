// The vestamar program in its console, in a private network namespace with a LAN
// address: description, a track whole and by ranges, a cover, discovery and the
// goodbye when it is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/library/library_ids.h"
#include "server/upnp/descriptions.h"
#include "server/upnp/ssdp.h"
#include "tests/support/private_netns.h"
#include "tests/support/raw_exchange.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"

namespace {

const char* kLanIp = "10.78.0.1";
constexpr int kHttpPort = 19410;

// Listens on the SSDP group of the LAN interface.
int group_listener() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Has to be set before bind. It lets port 1900 be shared with another socket that allows reuse
  // too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  // The group is joined on the interface that holds kLanIp, so the namespace must have been
  // entered and given its address before this runs.
  inet_pton(AF_INET, kLanIp, &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

// Collects the NOTIFY datagrams that arrive within `ms` milliseconds, one string each, in order of
// arrival. It waits out the whole time unless poll fails, since more may still come.
std::vector<std::string> notifies(int fd, int ms) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Worked out anew each round, so steady traffic cannot stretch the wait: with ms = 300 and a
    // datagram after 120, the next poll waits about 180.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string(buf, 6) == "NOTIFY") out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(VestamarProgram, ServesItsLibraryAndSaysGoodbyeOnStop) {
  std::string why;
  // A socket belongs to the namespace it is made in and a forked child inherits its parent's, so
  // this comes before the listener, the program and the client.
  if (!testsupport::enter_private_lan_netns(kLanIp, why)) ORVANE_SKIP_WITHOUT(why);
  testsupport::TempDir dir;
  const std::string album = dir.file("music/Artist - Album");
  std::filesystem::create_directories(album);
  const std::string track = album + "/01 - First.flac";
  // The steps are chained with &&, so a missing tool fails the assertion below and not some later
  // comparison. The quotes are needed for the spaces in the album's path.
  const std::string cmd = "cd '" + album + "' && sox -n -r 44100 -b 16 -c 2 t.wav synth 2 sine 440 && "
                          "flac -s -f t.wav -o '01 - First.flac' && rm t.wav && "
                          "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=red:s=64x64 -frames:v 1 cover.jpg";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::copy_file(std::string(ORVANE_BIN_DIR) + "/vestamar", dir.file("vestamar"));
  testsupport::write_text(dir.file("Vestamar.ini"),
                          "[server]\nfriendlyName=Program Test\nhttpPort=" + std::to_string(kHttpPort) +
                              "\neventPort=19411\nfolder=" + dir.file("music") + "\nlogFile=" + dir.file("Vestamar.log") +
                              "\nlogLevel=1\n");
  // Joined before the fork: the announcements made at start wait in this socket's buffer while the
  // test waits for HTTP. A listener opened later would miss them.
  int group = group_listener();

  pid_t pid = fork();
  // execl returns only when it fails. Without _exit the child would then run the rest of the test
  // as a second process.
  if (pid == 0) {
    const std::string exe = dir.file("vestamar");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  httplib::Client c(kLanIp, kHttpPort);
  c.set_read_timeout(5, 0);
  // This first request may well fail; it gives desc its type, and the loop below assigns to it
  // until one is answered, whatever the status.
  auto desc = c.Get("/description.xml");
  ASSERT_TRUE(testsupport::eventually([&] { return static_cast<bool>(desc = c.Get("/description.xml")); }, 30000));
  EXPECT_NE(desc->body.find("<friendlyName>Program Test</friendlyName>"), std::string::npos);
  EXPECT_NE(desc->body.find(std::string("<presentationURL>http://") + kLanIp), std::string::npos);
  // An alive for the device's three targets and each of its two service types.
  const auto alive = notifies(group, 300);
  EXPECT_EQ(alive.size(), 5u);
  // The count alone would not notice one service type announced twice and the other not at all.
  for (const char* type : {kContentDirectoryType, kConnectionManagerType})
    EXPECT_TRUE(std::any_of(alive.begin(), alive.end(), [&](const std::string& d) { return ssdp_header(d, "NT") == type; }))
        << type;

  // The scan runs beside the HTTP server; wait for the track to appear.
  const std::string media = "/media/" + library::format_id(library::path_id(track)) + ".flac";
  // The URL is formed from the file's path, without browsing for the id. An answer alone is not
  // enough here: before the scan has published the track it is not a 200, so the loop waits for
  // that status as well.
  auto whole = c.Get(media);
  ASSERT_TRUE(testsupport::eventually([&] {
    whole = c.Get(media);
    return whole && whole->status == 200;
  }, 30000));
  const std::string bytes = testsupport::read_text(track);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("transferMode.dlna.org"), "Streaming");
  // A suffix range asks for the end of the file: of 10000 bytes it would be 9300 to 9999, the part
  // that substr(size - 700) picks.
  auto suffix = c.Get(media, {{"Range", "bytes=-700"}});
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->status, 206);
  EXPECT_EQ(suffix->body, bytes.substr(bytes.size() - 700));
  // The cover is asked for by the id of the album folder, not by that of the picture.
  auto cover = c.Get("/art/" + library::format_id(library::path_id(album)) + ".jpg");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->body, testsupport::read_text(album + "/cover.jpg"));

  kill(pid, SIGINT);
  int status = 0;
  // Once this returns the program is gone, so its goodbyes have been sent before they are counted.
  // A death by the signal itself would fail the check below, which wants a normal exit with 0.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto bye = notifies(group, 500);
  // Twice the five datagrams of the alive round. The loop below also rules out a late alive among
  // them.
  EXPECT_EQ(bye.size(), 10u);
  for (const auto& d : bye) EXPECT_EQ(ssdp_header(d, "NTS"), "ssdp:byebye");
  close(group);
}

// The server closes each event connection first, so a restart right after a SUBSCRIBE
// finds the event port still held by that close; it must listen all the same.
TEST(VestamarProgram, EventingSurvivesAQuickRestart) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kLanIp, why)) ORVANE_SKIP_WITHOUT(why);
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("music"));
  std::filesystem::copy_file(std::string(ORVANE_BIN_DIR) + "/vestamar", dir.file("vestamar"));
  const std::string log = dir.file("Vestamar.log");
  testsupport::write_text(dir.file("Vestamar.ini"), "[server]\nhttpPort=" + std::to_string(kHttpPort) +
                                                        "\neventPort=19411\nfolder=" + dir.file("music") +
                                                        "\nlogFile=" + log + "\nlogLevel=1\n");
  // Port 19411 stands in the ini, in this request and in the raw_exchange call, and has to be the
  // same in all three.
  const std::string subscribe =
      "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1:19411\r\n"
      "CALLBACK: <http://127.0.0.1:9/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n";
  // Run 0 leaves the closed event connection behind; run 1 starts right after the first process
  // has been waited for and meets it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Both runs write to one log, so the search below starts where this run's lines begin.
    // Otherwise run 1 would find the line of run 0 and connect too early.
    const size_t log_start = testsupport::read_text(log).size();
    pid_t pid = fork();
    if (pid == 0) {
      const std::string exe = dir.file("vestamar");
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Either line: it listens, or it says it could not.
    ASSERT_TRUE(testsupport::eventually([&] {
      const std::string text = testsupport::read_text(log);
      return text.find("GENA event listener on port", log_start) != std::string::npos ||
             text.find("could not listen on event port", log_start) != std::string::npos;
    }, 30000));
    const std::string answer = raw_exchange(19411, subscribe);
    // rfind with position 0 matches only at the start, so the answer must begin with this status
    // line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The wait above also accepts the failure line, so that a failed listen ends it at once; here
  // that line fails the test, whichever run wrote it.
  EXPECT_EQ(testsupport::read_text(log).find("could not listen on event port"), std::string::npos);
}

}  // namespace
