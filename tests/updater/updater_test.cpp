/*
 * Runs the built orvaneupdate program as a child process and judges it from outside, by its exit
 * code, its JSON result file, the files it leaves and the calls a stub systemctl records. The
 * fixture lays out a temporary folder with that stub and a ProgramData tree. A test writes a shell
 * script as the installer, gets matching arguments from args_for and passes them to run, which
 * starts the program with an emptied environment. Installer scripts and the stub share the
 * state-<unit> files, so a script can stop a service and the test can see whether it is brought
 * back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "shared/update/update_files.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_service.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sha256_hex;
using testsupport::read_text;
using testsupport::write_text;

// Quotes a word for the shell. Nothing but a single quote is special inside single quotes, so each
// one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A stand-in service manager: is-active answers the lines of state-<unit> one by one (the
// last one stays), start makes the unit active unless nostart-<unit> exists.
const char* kSystemctl = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
D=$(dirname "$0")/..
echo "$*" >> "$D/systemctl.calls"
for u; do :; done
u=${u%.service}
f="$D/state-$u"
case "$1" in
  is-active)
    s=inactive
    if [ -s "$f" ]; then s=$(head -n 1 "$f"); [ "$(wc -l < "$f")" -gt 1 ] && sed -i 1d "$f"; fi
    echo "$s"; [ "$s" = active ] && exit 0; exit 3 ;;
  start) [ -e "$D/nostart-$u" ] || echo active > "$f" ;;
esac
exit 0
)SH";

// A new fixture is built for each test, so states, recorded calls and results start empty. The
// certificates are shared by the suite because the tests only read them.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = new testsupport::TestCertificates; }
  static void TearDownTestSuite() { delete certs; }
  void SetUp() override {
    fs::create_directories(dir.file("bin"));
    write_text(dir.file("bin/systemctl"), kSystemctl);
    ::chmod(dir.file("bin/systemctl").c_str(), 0755);
    fs::create_directories(dir.file("data/Orvane Audio"));
    updates = dir.file("data/Orvane Audio/Updates");
    // The mode is set by hand afterwards because create_directory leaves it to the umask, and this
    // folder has to be private.
    fs::create_directory(updates);
    ::chmod(updates.c_str(), 0700);
  }
  // A stand-in installer: records its arguments, runs `body`.
  std::string installer(const std::string& name, const std::string& body) {
    // The script sets PATH itself because run leaves just the stub folder on it, where touch and
    // sleep would not be found. D gives the body the fixture's folder for state files and marks.
    std::string text = "#!/bin/sh\nPATH=/usr/bin:/bin\nD=" + q(dir.path.string()) +
                       "\nfor a in \"$@\"; do echo \"$a\"; done >> \"$D/" + name + ".args\"\n" + body;
    std::string path = updates + "/setup-" + name;
    write_text(path, text);
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // Hashes and measures the file as it is now, so call it after the last write. Tests change
  // single values by position: index 3 is the hash and index 5 the size.
  std::vector<std::string> args_for(const std::string& path, const std::string& sha = "") {
    std::string text = read_text(path);
    return {"--installer", path, "--sha256", sha.empty() ? sha256_hex(text) : sha, "--size",
            std::to_string(text.size()), "--suite", "1.4.0"};
  }
  // Returns the exit code, or -1 when the program did not end normally. The words in extra_env go
  // into the shell command as they are, so their values must be quoted already. The wait for
  // services is cut from 60 seconds to 1.5, which works in builds with the test override.
  int run(const std::vector<std::string>& args, const std::string& extra_env = "") {
    std::string cmd = "env -i PATH=" + q(dir.file("bin")) + " ProgramData=" + q(dir.file("data")) +
                      " ORVANE_UPDATE_TEST_SERVICE_WAIT_MS=1500 " + extra_env + " " + q(std::string(ORVANE_BIN_DIR) + "/orvaneupdate");
    for (const auto& a : args) cmd += " " + q(a);
    int st = 0;
    testsupport::command_output(cmd + " >/dev/null 2>&1", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string result() { return read_text(updates + "/update-result.json"); }
  // The message is given as JSON text with its own quotes. All before the time is compared
  // exactly; the time itself is checked for its shape alone, such as 2026-12-01 09:05 UTC.
  void expect_result(bool ok, bool rolled_back, const std::string& message) {
    std::string r = result();
    std::string head = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"rolled_back\":" +
                       (rolled_back ? "true" : "false") + ",\"suite\":\"1.4.0\",\"message\":" + message + ",\"when\":\"";
    EXPECT_EQ(r.substr(0, head.size()), head) << r;
    // A missing or short result is shorter than the expected head, and substr throws when it
    // starts past the end. The smaller length turns that into a plain failed check.
    EXPECT_TRUE(std::regex_match(r.substr(std::min(head.size(), r.size())),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\"\\}")))
        << r;
  }
  void state(const std::string& unit, const std::string& lines) { write_text(dir.file("state-" + unit), lines); }

  static testsupport::TestCertificates* certs;
  testsupport::TempDir dir;
  std::string updates;
};
testsupport::TestCertificates* UpdaterTest::certs = nullptr;

TEST_F(UpdaterTest, BadArgumentsEndWithTwoAndWriteNothing) {
  std::string path = installer("new", "exit 0\n");
  auto good = args_for(path);
  // With the program's name this makes three words, enough for the first count check, so the
  // refusal comes from the missing hash.
  EXPECT_EQ(run({"--installer", path}), 2);
  auto short_hash = good;
  // Leaves 63 digits where exactly 64 are required.
  short_hash[3].pop_back();
  EXPECT_EQ(run(short_hash), 2);
  auto zero = good;
  // Reading the size stops at the x before any digit and gives 0, which counts as no size.
  zero[5] = "x12";
  EXPECT_EQ(run(zero), 2);
  // Arguments are judged before the folder, the lock or the installer is touched, so a refused
  // call leaves no result and does not delete the installer.
  EXPECT_FALSE(fs::exists(updates + "/update-result.json"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(UpdaterTest, InstallsSilentlyAndBringsBackTheServicesThatRan) {
  // The renderer runs, the server does not; the installer stops the renderer.
  state("Quenrick", "active\n");
  // Quenrick is noted as running, then the script marks it inactive. The updater finds it stopped,
  // asks for a start, the stub writes active, and the next poll ends the wait.
  std::string path = installer("new", "echo inactive > \"$D/state-Quenrick\"\nexit 0\n");
  EXPECT_EQ(run(args_for(path)), 0);
  expect_result(true, false, "\"updated\"");
  // The switches are compared in order, one argument per line, with the log inside the Updates
  // folder.
  EXPECT_EQ(read_text(dir.file("new.args")),
            "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/LOG=" + updates + "/install.log\n");
  EXPECT_FALSE(fs::exists(path)) << "the installer is deleted after its run";
  std::string calls = read_text(dir.file("systemctl.calls"));
  // Vestamar has no state file and reads as inactive before the install, so it must not be started
  // afterwards.
  EXPECT_NE(calls.find("start --no-block Quenrick.service"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("start --no-block Vestamar.service"), std::string::npos) << calls;

  // Neither service ran: done as soon as the installer is.
  fs::remove(dir.file("state-Quenrick"));
  path = installer("again", "exit 0\n");
  EXPECT_EQ(run(args_for(path)), 0);
  expect_result(true, false, "\"updated\"");
}

TEST_F(UpdaterTest, FailuresRollBackToThePreviousInstaller) {
  ASSERT_TRUE(certs->made);
  testsupport::UpdateServiceStandIn service(*certs);
  const std::string previous = "#!/bin/sh\necho previous >> " + q(dir.file("previous.ran")) + "\nexit 0\n";
  service.file("old.bin", previous);
  // The size is right in all cases, so the case with the wrong hash can fail on the hash alone.
  auto rollback = [&](const std::string& sha) {
    return std::vector<std::string>{"--prev-url", service.file_url("old.bin"), "--prev-sha256", sha,
                                    "--prev-size", std::to_string(previous.size()), "--prev-suite", "1.3.0"};
  };
  const std::string env = "ORVANE_UPDATE_TEST_CA=" + q(certs->file("ca.pem"));
  struct Case {
    const char* name;
    std::string body;
    bool upper_hash;
    std::string prev_sha;
    bool rolled_back;
    std::string message;
  } cases[] = {
      {"failing installer", "exit 2\n", false, sha256_hex(previous), true,
       "\"installer failed (exit code 2); previous version 1.3.0 restored\""},
      {"upper-case hash", "exit 0\n", true, sha256_hex(previous), true,
       "\"installer check failed; previous version 1.3.0 restored\""},
      {"rollback with a wrong hash", "exit 2\n", false, std::string(64, 'c'), false,
       "\"installer failed (exit code 2); rollback download failed: download SHA-256 does not match the manifest\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mark left by the case before would make a rollback that never ran look done.
    fs::remove(dir.file("previous.ran"));
    std::string path = installer("new", c.body);
    auto args = args_for(path);
    // The updater compares the hash as text with its own lower-case digits, so the right hash in
    // capitals is refused. The installer's body would exit 0, which shows that the failure comes
    // from the check.
    if (c.upper_hash)
      for (auto& ch : args[3]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto more = rollback(c.prev_sha);
    args.insert(args.end(), more.begin(), more.end());
    // The exit code tells whether the requested update went in, so it is 1 even when the previous
    // version was restored.
    EXPECT_EQ(run(args, env), 1);
    expect_result(false, c.rolled_back, c.message);
    EXPECT_EQ(fs::exists(dir.file("previous.ran")), c.rolled_back);
    // Both setup files must be gone whichever way the run ended. With the wrong hash no installer
    // run deletes setup-previous, so the failed download must leave nothing itself.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(updates + "/setup-previous"));
  }
}

TEST_F(UpdaterTest, AServiceThatDoesNotComeBackFailsTheRun) {
  state("Vestamar", "active\n");
  // The stub still reports success for the start but leaves the unit inactive, so the failure is
  // found by polling. The 1.5 second wait ends before the 5 seconds allowed for a start to show,
  // so the deadline decides here.
  write_text(dir.file("nostart-Vestamar"), "");
  std::string path = installer("new", "echo inactive > \"$D/state-Vestamar\"\nexit 0\n");
  EXPECT_EQ(run(args_for(path)), 1);
  expect_result(false, false, "\"Vestamar did not start after the update\"");
}

TEST_F(UpdaterTest, TimeOutAndOneUpdaterAtATime) {
  std::string slow = installer("slow", "touch \"$D/slow.started\"\nsleep 3\nexit 0\n");
  // The script sleeps 3 seconds against a limit of 300 ms. No previous version is given, so the
  // message ends without a word on rollback.
  EXPECT_EQ(run(args_for(slow), "ORVANE_UPDATE_TEST_INSTALL_TIMEOUT_MS=300"), 1);
  expect_result(false, false, "\"installer did not finish in time\"");

  // The mark of the first run would end the wait below before the new updater has started its
  // installer.
  fs::remove(dir.file("slow.started"));
  // The run above deleted the script, so it is written again.
  slow = installer("slow", "touch \"$D/slow.started\"\nsleep 3\nexit 0\n");
  std::thread first([&] { run(args_for(slow)); });
  // Once the mark exists, the first updater has its lock and is inside the installer's 3 second
  // sleep, which leaves time to start the second one. The 10 seconds keep a broken run from
  // hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir.file("slow.started")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first updater has not finished, so this is still the time-out result from above. The
  // second updater must leave it as it is.
  std::string before = result();
  std::string other = installer("other", "exit 0\n");
  EXPECT_EQ(run(args_for(other)), 3);
  EXPECT_EQ(result(), before);
  EXPECT_FALSE(fs::exists(dir.file("other.args")));
  // Waits for the first updater to write its result; being refused the lock must not have
  // disturbed it.
  first.join();
  expect_result(true, false, "\"updated\"");
}

// A fresh machine has no maker folder yet: it is made as the programs make it. A folder
// that still cannot be had ends with its own code, not the one of a second updater.
TEST_F(UpdaterTest, AnUpdatesFolderThatCannotBeMadeHasItsOwnCode) {
  // The cases expect 0 when the folder can be made and 4 when it is refused; 3 would mean a busy
  // lock.
  const std::string maker = dir.file("data/Orvane Audio");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
  } cases[] = {
      {"fresh ProgramData", [&] { fs::remove_all(maker); }, 0},
      {"Updates is a file", [&] { fs::remove_all(updates); write_text(updates, "x"); }, 4},
      {"maker folder open to all", [&] { ::chmod(maker.c_str(), 0777); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is built anew for each case because the one before has removed or changed parts of
    // it.
    fs::remove_all(dir.file("data"));
    fs::create_directories(updates);
    ::chmod(updates.c_str(), 0700);
    // The installer lies outside the data tree, since some cases delete the folders in it before
    // the run.
    const std::string path = dir.file("setup-new");
    write_text(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0700);
    const auto args = args_for(path);
    c.prepare();
    EXPECT_EQ(run(args), c.code);
    if (c.code == 0)
      expect_result(true, false, "\"updated\"");
    else
      EXPECT_FALSE(fs::exists(updates + "/update-result.json"));
  }
}

// An installer past its time is ended with what it started before the run goes on.
TEST_F(UpdaterTest, AnInstallerPastItsTimeIsEndedWithWhatItStarted) {
  // The script's own number and its helper's are saved, and wait keeps the script alive, so both
  // processes are running when the limit passes.
  std::string slow = installer("slow", "echo $$ > \"$D/slow.pid\"\nsleep 60 &\necho $! > \"$D/helper.pid\"\nwait\n");
  // Time enough for the script to start its helper on a loaded machine.
  EXPECT_EQ(run(args_for(slow), "ORVANE_UPDATE_TEST_INSTALL_TIMEOUT_MS=2000"), 1);
  expect_result(false, false, "\"installer did not finish in time\"");
  for (const char* file : {"slow.pid", "helper.pid"}) {
    const std::string pid = read_text(dir.file(file));
    ASSERT_FALSE(pid.empty()) << file;
    // Gone, or a zombie waiting to be collected by whoever adopted it.
    auto ended = [&] {
      // The file reads as empty once the process is gone. The state letter follows the command
      // name in brackets, so ") Z " marks a zombie.
      const std::string stat = read_text("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended()) << file << " " << pid;
  }
}

TEST(UpdaterText, ControlCharactersAreEscaped) {
  testsupport::TempDir d;
  fs::create_directories(d.file("data/Orvane Audio/Updates"));
  std::string path = d.file("data/Orvane Audio/Updates/setup-x");
  write_text(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0700);
  std::string text = read_text(path);
  std::string cmd = "env -i PATH=/nonexistent ProgramData=" + q(d.file("data")) + " " +
                    q(std::string(ORVANE_BIN_DIR) + "/orvaneupdate") + " --installer " + q(path) + " --sha256 " +
                    sha256_hex(text) + " --size " + std::to_string(text.size()) + " --suite " + q("a\tb\x01");
  testsupport::command_output(cmd);
  // Without a service manager the installer still runs; bringing services back cannot.
  EXPECT_EQ(read_text(d.file("data/Orvane Audio/Updates/update-result.json")).rfind(
                "{\"ok\":false,\"rolled_back\":false,\"suite\":\"a\\tb\\u0001\",\"message\":\"cannot open the "
                "service manager\",\"when\":\"", 0),
            0u);
}

}  // namespace
