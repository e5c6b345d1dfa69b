// Starts the real program in its console role on a temporary data folder.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "renderer/base/config.h"
#include "tests/support/private_netns.h"
#include "tests/support/raw_exchange.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::read_text;

namespace {

const std::string kProgram = std::string(ORVANE_BIN_DIR) + "/quenrick";

struct ProgramRun {
  int exit_code = -1;
  std::string out;
};

// Runs the program with ProgramData set; when stop_on is given, waits for that text in the
// log, runs `meanwhile` and then sends SIGINT.
ProgramRun run_program(const fs::path& program_data, std::vector<std::string> args,
                const std::string& stop_on = "", const std::function<void()>& meanwhile = {}) {
  fs::path out_file = program_data / "stdout.txt";
  fs::path log = program_data / "Quenrick" / "Quenrick.log";
  const size_t log_start = read_text(log).size();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ProgramData", program_data.c_str(), 1);
    FILE* f = freopen(out_file.c_str(), "w", stdout);
    (void)f;
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kProgram.c_str(), argv.data());
    _exit(127);
  }
  if (!stop_on.empty()) {
    for (int i = 0; i < 1200 && read_text(log).find(stop_on, log_start) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (meanwhile) meanwhile();
    kill(pid, SIGINT);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_text(out_file);
  return r;
}

// The whole renderer starts here, discovery included: it runs in a network of its own so
// that nothing it announces leaves the test.
class RendererStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { in_netns = testsupport::enter_private_lan_netns("10.77.0.2", why); }
  void SetUp() override {
    if (!in_netns) ORVANE_SKIP_WITHOUT(why);
  }
  static bool in_netns;
  static std::string why;
};
bool RendererStart::in_netns = false;
std::string RendererStart::why;

}  // namespace

TEST_F(RendererStart, HelpPrintsUsageAndExitsZero) {
  TempDir t;
  for (const char* opt : {"--help", "-h", "-?", "/?"}) {
    ProgramRun r = run_program(t.path, {"--unknown-first", opt, "--engine"});
    EXPECT_EQ(r.exit_code, 0) << opt;
    EXPECT_EQ(r.out.rfind("Orvane Lumetra Network Renderer -- ", 0), 0u) << opt;
    EXPECT_NE(r.out.find("\n\n    http://<this PC>:8300/renderer/setup\n\n"), std::string::npos);
    // The ini file in use, not a folder a Linux install never keeps it in.
    EXPECT_NE(r.out.find("kept in " + (t.path / "Quenrick" / "Quenrick.ini").string() + ", created on first run.\n"),
              std::string::npos)
        << r.out;
  }
  // --help never creates the ini file.
  EXPECT_FALSE(fs::exists(t.path / "Quenrick" / "Quenrick.ini"));
}

TEST_F(RendererStart, FirstRunWritesIniAndLogThenKeepsIdentity) {
  TempDir t;
  fs::path dir = t.path / "Quenrick";
  ProgramRun first = run_program(t.path, {"--bogus"}, "all subsystem threads started");
  EXPECT_EQ(first.exit_code, 0);

  std::string ini = read_text(dir / "Quenrick.ini");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      ini, m, std::regex("\nudn=(uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n")));
  std::string udn = m[1];
  EXPECT_NE(ini.find("\nlogFile=" + (dir / "Quenrick.log").string() + "\n"), std::string::npos);
  EXPECT_NE(ini.find("\nfriendlyName=\n"), std::string::npos);  // the default name is not written
  Config defaults;
  defaults.udn = udn;
  defaults.logFile = (dir / "Quenrick.log").string();
  EXPECT_EQ(ini, render_ini(defaults));

  std::string log = read_text(dir / "Quenrick.log");
  // The program's own lines carry a level and a category; the engine's lines, copied in
  // as they come, carry the time stamp only.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (\[(INFO|WARN|ERROR)\] \[[a-z-]+\] )?\S.*)");
  std::istringstream lines(log);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  EXPECT_GE(count, 2);
  EXPECT_NE(log.find("] [WARN] [main] Ignoring command-line argument --bogus -- all settings are made on the setup page.\n"),
            std::string::npos);
  EXPECT_NE(log.find("] [INFO] [main] Orvane Lumetra Network Renderer 0.5.9 starting: friendly-name=\"Orvane Lumetra Network Renderer ("),
            std::string::npos);
  EXPECT_NE(log.find(" udn=" + udn + " http-port=8300 event-port=8301 ip="), std::string::npos);
  EXPECT_NE(log.find(" device=\"default\" config=" + (dir / "Quenrick.ini").string() + "\n"), std::string::npos);
  EXPECT_NE(first.out.find("Setup page: http://"), std::string::npos);
  EXPECT_NE(first.out.find("Close this window or press Ctrl+C to stop.\n\n"), std::string::npos);

  ProgramRun second = run_program(t.path, {}, "all subsystem threads started");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_text(dir / "Quenrick.ini"), ini);
  EXPECT_NE(read_text(dir / "Quenrick.log").find(" udn=" + udn, log.size()), std::string::npos);
}

TEST_F(RendererStart, IniWithoutUdnGainsOneAtItsEnd) {
  TempDir t;
  fs::create_directories(t.path / "Quenrick");
  fs::path ini = t.path / "Quenrick" / "Quenrick.ini";
  std::ofstream(ini) << "[Logging]\nlogFile=" << (t.path / "Quenrick" / "Quenrick.log").string() << "\n";
  ProgramRun r = run_program(t.path, {}, "all subsystem threads started");
  EXPECT_EQ(r.exit_code, 0);
  std::string text = read_text(ini);
  EXPECT_TRUE(std::regex_search(text, std::regex("\n\nudn=uuid:[0-9a-f-]{36}\n$"))) << text;
  std::string once = text;
  run_program(t.path, {}, "all subsystem threads started");
  EXPECT_EQ(read_text(ini), once);
}

TEST_F(RendererStart, EmptyLogFileMeansNoLogAndNoBanner) {
  TempDir t;
  fs::create_directories(t.path / "Quenrick");
  std::ofstream(t.path / "Quenrick" / "Quenrick.ini") << "udn=uuid:x\nlogFile=\n";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ProgramData", t.path.c_str(), 1);
    FILE* f = freopen((t.path / "out.txt").c_str(), "w", stdout);
    (void)f;
    execl(kProgram.c_str(), kProgram.c_str(), nullptr);
    _exit(127);
  }
  // Stopped once it serves: by then a banner or a log would have been written.
  EXPECT_TRUE(testsupport::eventually(
      [] { return !raw_exchange(8300, "GET /renderer/description.xml HTTP/1.0\r\n\r\n").empty(); }, 30000));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(t.path / "out.txt"), "");
  EXPECT_FALSE(fs::exists(t.path / "Quenrick" / "Quenrick.log"));
}

// The event port is closed first by the renderer, so a restart right after a SUBSCRIBE
// finds it still held by the old connection's close; it must listen all the same.
TEST_F(RendererStart, EventingSurvivesAQuickRestart) {
  TempDir t;
  fs::create_directories(t.path / "Quenrick");
  std::ofstream(t.path / "Quenrick" / "Quenrick.ini") << "udn=uuid:x\nlogFile=" << (t.path / "Quenrick" / "Quenrick.log").string() << "\n";
  const std::string subscribe =
      "SUBSCRIBE /renderer/ConnectionManager HTTP/1.1\r\nHost: 127.0.0.1:8301\r\n"
      "CALLBACK: <http://127.0.0.1:9/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string answer;
    // Either line: it listens, or it says it could not.
    ProgramRun r = run_program(t.path, {}, "event listener",
                               [&] { answer = raw_exchange(8301, subscribe); });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
  EXPECT_EQ(read_text(t.path / "Quenrick" / "Quenrick.log").find("could not bind event listener"), std::string::npos);
}
