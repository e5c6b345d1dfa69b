// The whole renderer program in a private network namespace, driven by a GUPnP control
// point: discovery, descriptions, RenderingControl actions and their LastChange events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

const char* kIp = "10.77.0.1";
const char* kUdn = "uuid:12345678-aaaa-4bbb-8ccc-1234567890ab";

// Returns the child's pid, or -1 when it could not be started; the child's output and errors both
// go to out_file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
            const std::string& out_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_add.begin(), env_add.end());
  // These arrays only borrow the characters of argv and env, so both lists must be complete before
  // the pointers are taken: another push onto env could move its strings.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in this order: descriptor 1 is opened first and then copied to 2.
  // The other way round, stderr would go to the parent's stdout.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Asks first and polls 50 times at 100 ms, so about five seconds, before it kills. The guard
// matters because kill with 0 or -1 addresses a whole group of processes and not one child.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Collects the command's standard output up to its end; status is the wait status from pclose, so
// 0 means that the shell ended with exit code 0.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

TEST(ControlPointLive, GupnpFindsTheRendererSetsTheVolumeAndIsToldOfIt) {
  std::string why;
  // The namespace is entered before the renderer, curl and the control point start, because
  // children inherit it and so share one private network.
  if (!testsupport::enter_private_lan_netns(kIp, why)) GTEST_SKIP() << why;
  int status = 0;
  run("/usr/bin/python3 -c \"import gi; gi.require_version('GUPnP', '1.6')\" 2>&1", status);
  if (status != 0) GTEST_SKIP() << "needs python3-gi with gir1.2-gupnp-1.6";

  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path / "Quenrick");
  testsupport::write_text(dir.path / "Quenrick" / "Quenrick.ini",
                          std::string("udn=") + kUdn + "\nbindIp=" + kIp +
                              "\nhttpPort=18300\neventPort=18301\nlogFile=" +
                              dir.file("Quenrick/Quenrick.log") + "\n");
  pid_t renderer = spawn({std::string(ORVANE_BIN_DIR) + "/quenrick"},
                         {"ProgramData=" + dir.path.string()}, dir.file("console.txt"));
  ASSERT_GT(renderer, 0);

  // The description URL answers XML that an independent parser reads.
  std::string description;
  // Until the server answers, xmllint gets no document and prints nothing, so an empty string
  // means try again.
  for (int i = 0; i < 50 && description.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    description = run(std::string("curl -s -m 2 http://") + kIp +
                          ":18300/renderer/description.xml | xmllint --xpath "
                          "'string(//*[local-name()=\"UDN\"])' - 2>/dev/null",
                      status);
  }
  EXPECT_EQ(description, std::string(kUdn) + "\n");

  const std::string out = run("timeout 60 /usr/bin/python3 " + std::string(ORVANE_SOURCE_DIR) +
                                  "/tests/renderer/upnp_gena/gupnp_control_point.py v0 " + kUdn +
                                  " - 2>&1",
                              status);
  // The renderer is stopped before the checks on the script's output, so it is gone whatever they
  // find.
  stop(renderer);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("FOUND " + std::string(kUdn)), std::string::npos) << out;
  EXPECT_NE(out.find("VOLUME 35"), std::string::npos) << out;
  EXPECT_NE(out.find("<Volume channel=\"Master\" val=\"35\"/>"), std::string::npos) << out;
  EXPECT_NE(out.find("<TransportState val=\"STOPPED\"/>"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
}

}  // namespace
