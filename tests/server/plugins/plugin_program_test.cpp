// The vestamar program with two script plug-ins beside it, in a private network namespace:
// discovery, the proxy, the API with current and stale tokens and from the LAN, restarts
// after a crash and the back-off of a plug-in that keeps ending, and no process left once
// the server has stopped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

const char* kLanIp = "10.79.0.1";
constexpr int kHttpPort = 19420;

// The waits here are counted in seconds.
template <typename F>
bool wait_until(F done, int seconds) {
  return testsupport::eventually(done, seconds * 1000);
}

// Processes whose command line mentions `marker`.
std::vector<std::string> processes_with(const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_text(e.path() / "cmdline");
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(marker) != std::string::npos && name != std::to_string(getpid())) out.push_back(name + ": " + cmd);
  }
  return out;
}

std::string json_field(const std::string& json, const std::string& key) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return m[1];
  return {};
}

// The server program copied beside its plug-ins, started with its settings there.
pid_t start_server(const testsupport::TempDir& dir, const std::string& name, int port) {
  fs::copy_file(std::string(ORVANE_BIN_DIR) + "/vestamar", dir.file("vestamar"));
  write_text(dir.file("Vestamar.ini"), "[server]\nfriendlyName=" + name + "\nhttpPort=" + std::to_string(port) +
                                           "\neventPort=" + std::to_string(port + 1) + "\nfolder=" + dir.file("music") +
                                           "\nlogFile=" + dir.file("Vestamar.log") + "\nlogLevel=1\n");
  setenv("ProgramData", dir.file("data").c_str(), 1);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string exe = dir.file("vestamar");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// A normal stop, after which nothing started from the test's folder is left running.
void stop_server_and_expect_nothing_left(pid_t pid, const testsupport::TempDir& dir) {
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until([&] {
    left = processes_with(dir.path.string());
    return left.empty();
  }, 5)) << left.front();
}

TEST(PluginProgram, RunsProxiesRestartsAndEndsItsPlugins) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kLanIp, why)) {
    ORVANE_SKIP_WITHOUT(why);
  }
  testsupport::TempDir dir;
  fs::create_directories(dir.path / "music");
  fs::create_directories(dir.path / "Plugins" / "echo");
  fs::create_directories(dir.path / "Plugins" / "quick");
  fs::copy_file(std::string(ORVANE_SOURCE_DIR) + "/tests/server/plugins/echo_plugin.py",
                dir.path / "Plugins" / "echo" / "echo.py");
  fs::permissions(dir.path / "Plugins" / "echo" / "echo.py", fs::perms::owner_all);
  write_text(dir.path / "Plugins" / "echo" / "plugin.ini",
             "[plugin]\nid=echo\nname=Echo <b>\nversion=1.0\nexe=echo.py\n");
  write_text(dir.path / "Plugins" / "quick" / "quit.sh", "#!/bin/sh\necho \"quitting at once\"\nexit 2\n");
  fs::permissions(dir.path / "Plugins" / "quick" / "quit.sh", fs::perms::owner_all);
  write_text(dir.path / "Plugins" / "quick" / "plugin.ini", "id=quick\nexe=quit.sh\n");
  const pid_t pid = start_server(dir, "Plugin Test", kHttpPort);
  auto log = [&] { return read_text(dir.file("Vestamar.log")); };
  httplib::Client c(kLanIp, kHttpPort);
  c.set_read_timeout(10, 0);
  std::string page_body, page_type;
  ASSERT_TRUE(wait_until([&] {
    auto page = c.Get("/plugins/echo/");
    if (!page || page->status != 200) return false;
    page_body = page->body;
    page_type = page->get_header_value("Content-Type");
    return true;
  }, 30)) << log();
  EXPECT_EQ(page_body, "<p>echo page at /</p>");
  EXPECT_EQ(page_type, "text/html; charset=utf-8");
  EXPECT_NE(log().find("[INFO] [plugins] found Echo <b> 1.0 (echo)"), std::string::npos) << log();
  // The plug-in's own lines, dated, and its debug line left out at level 1.
  EXPECT_TRUE(wait_until([&] { return log().find("] [INFO] [echo] listening on") != std::string::npos; }, 10));
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.000\] \[INFO\] \[echo\])")))
      << log();
  EXPECT_EQ(log().find("only at the debug level"), std::string::npos);

  auto who = c.Get("/plugins/echo/whoami", {{"Accept-Language", "fr"}, {"Cookie", "k=v"}});
  ASSERT_TRUE(who);
  const std::string token = json_field(who->body, "token");
  EXPECT_EQ(token.size(), 32u) << who->body;
  EXPECT_NE(who->body.find("\"data_exists\": true"), std::string::npos) << who->body;
  EXPECT_NE(who->body.find("\"cwd\": \"" + (dir.path / "Plugins" / "echo").string() + "\""), std::string::npos);
  EXPECT_NE(who->body.find("\"Accept-Language\": \"fr\""), std::string::npos) << who->body;
  EXPECT_EQ(who->body.find("Cookie"), std::string::npos) << who->body;

  auto go = c.Get("/plugins/echo/go");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 302);
  EXPECT_EQ(go->get_header_value("Location"), "/plugins/echo/landing");
  auto untyped = c.Get("/plugins/echo/untyped");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->get_header_value("Content-Type"), "application/octet-stream");

  // The plug-in reaches the API with its token; a call from the LAN with the same token,
  // or a call without one, does not.
  auto folders = c.Get("/plugins/echo/folders");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->body, "{\"folders\":[\"" + dir.file("music") + "\"]}");
  // A rescan asked for reaches the library: its scanner starts a pass after the first.
  auto scans = [&] {
    const std::string text = log(), line = "[library] scanning 1 folder(s)";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return scans() >= 1; }, 30)) << log();
  const size_t scans_before = scans();
  auto rescan = c.Get("/plugins/echo/rescan");
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->body, "{\"ok\":true}");
  EXPECT_TRUE(wait_until([&] { return log().find("a plugin asked for a library rescan") != std::string::npos; }, 5));
  EXPECT_TRUE(wait_until([&] { return scans() > scans_before; }, 10)) << log();
  auto from_lan = c.Get("/pluginapi/folders", {{"X-Plugin-Token", token}});
  ASSERT_TRUE(from_lan);
  EXPECT_EQ(from_lan->status, 403);
  EXPECT_EQ(from_lan->body, "");
  httplib::Client local("127.0.0.1", kHttpPort);
  auto no_token = local.Get("/pluginapi/folders");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  EXPECT_EQ(local.Get("/pluginapi/folders", {{"X-Plugin-Token", token}})->status, 200);

  // A crash: restarted with a new token; the old one stops working.
  c.Get("/plugins/echo/crash");
  EXPECT_TRUE(wait_until([&] { return log().find("echo ended (exit code 3) - restarting it") != std::string::npos; }, 10))
      << log();
  std::string token2;
  ASSERT_TRUE(wait_until([&] {
    auto w = c.Get("/plugins/echo/whoami");
    if (w && w->status == 200) token2 = json_field(w->body, "token");
    return !token2.empty() && token2 != token;
  }, 20)) << log();
  EXPECT_EQ(local.Get("/pluginapi/folders", {{"X-Plugin-Token", token}})->status, 403);
  EXPECT_EQ(local.Get("/pluginapi/folders", {{"X-Plugin-Token", token2}})->status, 200);

  // The plug-in that ends at once is given up after five quick runs, 3 s apart.
  ASSERT_TRUE(wait_until([&] {
    return log().find("quick ended (exit code 2) - five quick failures in a row, not restarting it") != std::string::npos;
  }, 40)) << log();
  const std::string text = log();
  size_t restarts = 0;
  for (size_t p = text.find("quick ended (exit code 2) - restarting it"); p != std::string::npos;
       p = text.find("quick ended (exit code 2) - restarting it", p + 1))
    ++restarts;
  EXPECT_EQ(restarts, 4u);
  EXPECT_NE(text.find("quitting at once"), std::string::npos);
  auto quick = c.Get("/plugins/quick/");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 503);

  EXPECT_FALSE(processes_with(dir.path.string()).empty());
  stop_server_and_expect_nothing_left(pid, dir);
}

// A plug-in that leaves programs running in a session of their own and behind a double
// fork, and prints far more than any log should hold: the programs end with the server,
// and the log takes a share of the flood and says how much it dropped.
TEST(PluginProgram, WhatAPluginLeavesBehindEndsWithTheServerAndItsFloodIsCut) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kLanIp, why)) {
    ORVANE_SKIP_WITHOUT(why);
  }
  testsupport::TempDir dir;
  fs::create_directories(dir.path / "music");
  const fs::path folder = dir.path / "Plugins" / "escape";
  fs::create_directories(folder);
  write_text(folder / "linger.sh", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  write_text(folder / "escape.sh",
             "#!/bin/sh\n"
             "here=$(pwd)\n"
             "setsid \"$here/linger.sh\" >/dev/null 2>&1 &\n"
             "( \"$here/linger.sh\" >/dev/null 2>&1 & )\n"
             "yes 'a line of a plug-in that floods the log with its output' | head -n 2000000\n"
             "sleep 2\necho 'flood done'\n"
             "exec sleep 1000\n");
  fs::permissions(folder / "linger.sh", fs::perms::owner_all);
  fs::permissions(folder / "escape.sh", fs::perms::owner_all);
  write_text(folder / "plugin.ini", "id=escape\nexe=escape.sh\n");
  const pid_t pid = start_server(dir, "Escape Test", 19430);
  auto log = [&] { return read_text(dir.file("Vestamar.log")); };
  const std::string linger = (folder / "linger.sh").string();
  EXPECT_TRUE(wait_until([&] { return processes_with(linger).size() >= 2; }, 30)) << log();
  EXPECT_TRUE(wait_until([&] { return log().find("flood done") != std::string::npos; }, 60)) << log().size();
  EXPECT_TRUE(wait_until([&] { return log().find("lines of its output dropped") != std::string::npos; }, 10));
  EXPECT_NE(log().find("escape: "), std::string::npos);

  stop_server_and_expect_nothing_left(pid, dir);
  // Two million lines of 57 bytes came; a few seconds' share of them stays.
  EXPECT_LT(fs::file_size(dir.file("Vestamar.log")), 2u * 1024 * 1024);
}

}  // namespace
