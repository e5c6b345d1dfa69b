/*
 * Checks how the server's settings are read from an ini file, written back, set from the command
 * line and prepared at a first start. The round trips write a record to a temporary folder and
 * read it again with reload_server_settings, which holds reader and writer to the same format. The
 * first-run tests go through load_server_settings_in, which also makes the identity and writes the
 * ini, and they compare the returned record with the file, since some fields differ between the
 * two. The last tests cover the choice of the data folder and which fields count as restart
 * settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/fs/files.h"
#include "server/base/server_config.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in an unused name, so tests that run at the same time do not meet. The folder goes
// with the object, so a path taken from it must not be used after that.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/server-settings-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  std::string s;
  platform::read_file(path, s);
  return s;
}

ServerConfig read_from_text(const std::string& text) {
  TempDir dir;
  write_text(dir.file("Vestamar.ini"), text);
  return reload_server_settings(dir.file("Vestamar.ini"));
}

using Vec = std::vector<std::string>;

struct IniCase {
  const char* name;
  const char* text;
  std::function<void(const ServerConfig&)> check;
};

// Each row is one file of its own, read over the defaults; a check of a default, such as 9400 for
// the port, shows that the line had no effect.
TEST(ServerIniRead, KeysAndLenientRules) {
  // In the first row the key after \xBF starts with h. A key starting with a digit or with a to f
  // would be swallowed by the hex escape, and the literal would need splitting.
  const IniCase cases[] = {
      {"bom before first key", "\xEF\xBB\xBFhttpPort=9500\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.httpPort, 9500); }},
      {"log level clamps high", "logLevel=7\n", [](const ServerConfig& c) { EXPECT_EQ(c.logLevel, 2); }},
      {"log level clamps low", "logLevel=-3\n", [](const ServerConfig& c) { EXPECT_EQ(c.logLevel, 0); }},
      {"bad number reads 0", "eventPort=abc\n", [](const ServerConfig& c) { EXPECT_EQ(c.eventPort, 0); }},
      {"unknown update mode keeps ask", "updateMode=sometimes\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.updateMode, "ask"); }},
      {"known update mode", "updateMode=fixes\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.updateMode, "fixes"); }},
      {"tagsOn trims and drops empties", "tagsOn=  composer  ,  genre,,\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.tagsOn, (Vec{"composer", "genre"})); }},
      {"later empty tagsOn empties the list", "tagsOn=composer,genre\ntagsOn=\n",
       [](const ServerConfig& c) { EXPECT_TRUE(c.tagsOn.empty()); }},
      {"booleans are exact lower-case words", "localFiles=TRUE\ntagViews=on\npinCores=yes\n",
       [](const ServerConfig& c) {
         EXPECT_FALSE(c.localFiles);
         EXPECT_TRUE(c.tagViews);
         EXPECT_TRUE(c.pinCores);
       }},
      {"false words", "tagsFromNames=0\ntagViews=off\n",
       [](const ServerConfig& c) {
         EXPECT_FALSE(c.tagsFromNames);
         EXPECT_FALSE(c.tagViews);
       }},
      {"folders in order, duplicates kept, empty dropped",
       "folder=/music/a\nfolder=\nfolder=/music/b\nfolder=/music/a\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.folders, (Vec{"/music/a", "/music/b", "/music/a"})); }},
      {"sections, comments and lines without = are skipped",
       "[UPnP]\n# udn=uuid:x\n; bindIp=1.2.3.4\njust text\n  friendlyName = Den  \r\n",
       [](const ServerConfig& c) {
         EXPECT_EQ(c.udn, "");
         EXPECT_EQ(c.bindIp, "");
         // Blanks around key and value are dropped, and so is the carriage return of a Windows
         // line end.
         EXPECT_EQ(c.friendlyName, "Den");
       }},
      {"value keeps everything after the first =", "logFile=/var/log/a=b.log\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.logFile, "/var/log/a=b.log"); }},
      {"key names are case-sensitive", "HttpPort=1\n",
       [](const ServerConfig& c) { EXPECT_EQ(c.httpPort, 9400); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    ServerConfig cfg = read_from_text(c.text);
    testing::internal::GetCapturedStderr();
    c.check(cfg);
  }
}

TEST(ServerIniRead, UnknownKeyIsReportedOnStderr) {
  testing::internal::CaptureStderr();
  ServerConfig cfg = read_from_text("colour=blue\nhttpPort=9411\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unknown setting in ini file: colour\n");
  EXPECT_EQ(cfg.httpPort, 9411);
}

TEST(ServerIniRead, MissingFileGivesDefaultsAndFalse) {
  ServerConfig cfg;
  cfg.httpPort = 1;
  // A missing file leaves the record passed in as it was, here port 1; reload_server_settings
  // starts from a new record and so gives 9400.
  EXPECT_FALSE(read_server_ini(cfg, "/nonexistent/Vestamar.ini"));
  EXPECT_EQ(cfg.httpPort, 1);
  ServerConfig fresh = reload_server_settings("/nonexistent/Vestamar.ini");
  EXPECT_EQ(fresh.iniPath, "/nonexistent/Vestamar.ini");
  EXPECT_EQ(fresh.tagsOn, Vec{"composer"});
  EXPECT_EQ(fresh.httpPort, 9400);
  EXPECT_TRUE(fresh.tagViews);
}

// A field added to ServerConfig needs a value here other than its default, or the round trip
// passes even when the writer leaves it out.
ServerConfig sample_record() {
  ServerConfig c;
  c.friendlyName = "Living room";
  c.udn = "uuid:01234567-89ab-4cde-8f01-23456789abcd";
  c.httpPort = 9410;
  c.eventPort = 9411;
  c.bindIp = "192.168.1.20";
  c.folders = {"/srv/music", "/mnt/usb/Müsik"};
  c.localFiles = true;
  c.tagViews = false;
  c.tagsOn = {"composer", "conductor"};
  c.tagsFromNames = false;
  c.updateMode = "all";
  c.pinCores = true;
  c.logFile = "/var/log/v.log";
  c.logLevel = 2;
  return c;
}

TEST(ServerIniWrite, RoundTripsEveryStoredField) {
  TempDir dir;
  ServerConfig c = sample_record();
  ASSERT_TRUE(write_server_ini(c, dir.file("Vestamar.ini")));
  ServerConfig back = reload_server_settings(dir.file("Vestamar.ini"));
  // reload_server_settings fills iniPath with the path it read, which the sample does not have, so
  // it is cleared before comparing whole records.
  back.iniPath.clear();
  EXPECT_EQ(back, c);
  EXPECT_FALSE(fs::exists(dir.file("Vestamar.ini.tmp")));
}

TEST(ServerIniWrite, TemplateLinesAndLayout) {
  ServerConfig c = sample_record();
  // Emptied to show that the key is still written: a missing tagsOn line would read as the default
  // composer, an empty one as no tags.
  c.tagsOn.clear();
  std::string text = render_server_ini(c);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Stops here when the text is short, because the checks below index lines without testing the
  // size.
  ASSERT_GT(lines.size(), 40u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(lines[i][0], '#') << i;
  EXPECT_EQ(lines[17], "#");
  EXPECT_EQ(lines[18], "# Orvane Lumetra Media Server settings. Lines starting with # are comments.");
  EXPECT_EQ(lines[20], "#   http://<this PC>:9410/setup");
  EXPECT_EQ(lines[23], "");
  EXPECT_EQ(lines[24], "[UPnP]");
  EXPECT_EQ(lines[26], "friendlyName=Living room");
  EXPECT_NE(text.find("\nfolder=/srv/music\nfolder=/mnt/usb/Müsik\n# 1 = tracks are offered"),
            std::string::npos);
  EXPECT_NE(text.find("\nlocalFiles=1\n"), std::string::npos);
  EXPECT_NE(text.find("\ntagViews=0\n"), std::string::npos);
  EXPECT_NE(text.find("comma-separated (setup page).\ntagsOn=\n\n[Logging]\n"), std::string::npos);
  // getline gives no extra empty line for the final line feed, so back is the last setting.
  EXPECT_EQ(lines.back(), "logLevel=2");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ServerIniWrite, LineBreakInValueCannotAddAKey) {
  TempDir dir;
  ServerConfig c;
  // Written unchanged, the second half would be a line of its own and set logFile. In folders the
  // same kind of break would add a second entry.
  c.friendlyName = "Den\r\nlogFile=/etc/passwd";
  c.folders = {"/music\nfolder=/"};
  ASSERT_TRUE(write_server_ini(c, dir.file("Vestamar.ini")));
  ServerConfig back = reload_server_settings(dir.file("Vestamar.ini"));
  EXPECT_EQ(back.logFile, "");
  EXPECT_EQ(back.folders.size(), 1u);
}

TEST(ServerIniWrite, FailedWriteLeavesOldFile) {
  TempDir dir;
  std::string ini = dir.file("Vestamar.ini");
  write_text(ini, "httpPort=1234\n");
  fs::create_directory(ini + ".tmp");  // the temporary file cannot be created
  // The new text goes to the temporary file first, so a failure there leaves the ini untouched.
  EXPECT_FALSE(write_server_ini(sample_record(), ini));
  EXPECT_EQ(read_text(ini), "httpPort=1234\n");
}

struct ArgCase {
  std::vector<const char*> args;
  int32_t restart_after;
  int32_t wait_pid;
  bool install;
  bool uninstall;
  const char* stderr_text;
};

// A value that is missing or not a number gives 0, a leading blank is accepted, and an argument
// that is not known is reported and otherwise ignored.
TEST(ServerCommandLine, OptionsAndIgnoredArguments) {
  const ArgCase cases[] = {
      {{"--wait-pid", "1234"}, 0, 1234, false, false, ""},
      {{"--wait-pid"}, 0, 0, false, false, ""},
      {{"--restart-service-after", "abc"}, 0, 0, false, false, ""},
      {{"--restart-service-after", " -7"}, -7, 0, false, false, ""},
      {{"--install-service"}, 0, 0, true, false, ""},
      {{"--uninstall-service", "--wait-pid", "9"}, 0, 9, false, true, ""},
      {{"--port=1"}, 0, 0, false, false,
       "Ignoring command-line argument --port=1 - all settings are made on the setup page.\n"},
  };
  for (const auto& c : cases) {
    // The first entry stands for the program name. There is no closing null pointer as in a real
    // argv, so the count alone marks the end.
    std::vector<const char*> argv{"vestamar"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    ServerConfig cfg;
    testing::internal::CaptureStderr();
    apply_server_command_line(cfg, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(cfg.restartServiceAfter, c.restart_after);
    EXPECT_EQ(cfg.waitPid, c.wait_pid);
    EXPECT_EQ(cfg.installService, c.install);
    EXPECT_EQ(cfg.uninstallService, c.uninstall);
  }
}

class FirstRun : public testing::Test {
 protected:
  TempDir data, exe;
  const char* argv_[1] = {"vestamar"};
  // Runs one start with the given options after the program name; what it prints is thrown away,
  // so a test of messages has to call the loader itself.
  ServerConfig load(const std::string& data_dir, std::vector<const char*> args = {}) {
    std::vector<const char*> argv{"vestamar"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStderr();
    ServerConfig c = load_server_settings_in(data_dir, exe.path(), static_cast<int>(argv.size()),
                                             argv.data());
    testing::internal::GetCapturedStderr();
    return c;
  }
};

TEST_F(FirstRun, WritesFullIniWithNewIdentityAndDefaultLog) {
  ServerConfig cfg = load(data.path());
  EXPECT_EQ(cfg.udn.rfind("uuid:", 0), 0u);
  // Five characters of uuid: and the 36 of a UUID in text form.
  EXPECT_EQ(cfg.udn.size(), 41u);
  EXPECT_EQ(cfg.logFile, data.file("Vestamar.log"));
  EXPECT_EQ(cfg.friendlyName.rfind("Orvane Lumetra Media Server (", 0), 0u);
  std::string text = read_text(data.file("Vestamar.ini"));
  EXPECT_NE(text.find("\nudn=" + cfg.udn + "\n"), std::string::npos);
  // The name made up for an empty setting is in the returned record only; the file keeps the
  // setting empty.
  EXPECT_NE(text.find("\nfriendlyName=\n"), std::string::npos);
  EXPECT_NE(text.find("\nlogFile=" + data.file("Vestamar.log") + "\n"), std::string::npos);
  // The second start keeps the identity.
  EXPECT_EQ(load(data.path()).udn, cfg.udn);
}

TEST_F(FirstRun, IniBesideProgramGetsNoDefaultLog) {
  write_text(exe.file("Vestamar.ini"), "httpPort=9500\n");
  // The program's folder is also given as the data folder, which is what
  // choose_server_data_directory returns when an ini lies there.
  ServerConfig cfg = load(exe.path());
  EXPECT_EQ(cfg.logFile, "");
  ServerConfig file = reload_server_settings(exe.file("Vestamar.ini"));
  EXPECT_EQ(file.udn, cfg.udn);
  EXPECT_EQ(file.httpPort, 9500);
}

TEST_F(FirstRun, IniWithoutIdentityIsRewrittenWithItsValues) {
  write_text(data.file("Vestamar.ini"),
             "friendlyName=Den\nfolder=/a\nfolder=/b\ntagsOn=genre\nlogLevel=0\n");
  // The missing udn is what causes the rewrite. The option given here shows up in the record, and
  // the last check makes sure that it did not get into the file.
  ServerConfig cfg = load(data.path(), {"--wait-pid", "77"});
  EXPECT_EQ(cfg.waitPid, 77);
  EXPECT_EQ(cfg.friendlyName, "Den");
  ServerConfig file = reload_server_settings(data.file("Vestamar.ini"));
  EXPECT_EQ(file.udn, cfg.udn);
  EXPECT_EQ(file.folders, (Vec{"/a", "/b"}));
  EXPECT_EQ(file.tagsOn, Vec{"genre"});
  EXPECT_EQ(file.logLevel, 0);
  EXPECT_EQ(file.logFile, "");  // the ini existed: no default log
  EXPECT_EQ(file.waitPid, 0);
}

// With these options the loader makes no identity, no name and no file. The three cases share one
// folder, so a file written by one would also be found by the checks after it.
TEST_F(FirstRun, ServiceOptionsNeverWriteTheIni) {
  for (auto args : {std::vector<const char*>{"--install-service"},
                    std::vector<const char*>{"--uninstall-service"},
                    std::vector<const char*>{"--restart-service-after", "42"}}) {
    ServerConfig cfg = load(data.path(), args);
    EXPECT_EQ(cfg.udn, "");
    EXPECT_EQ(cfg.friendlyName, "");
    EXPECT_FALSE(fs::exists(data.file("Vestamar.ini")));
  }
}

TEST_F(FirstRun, UnwritableIniIsReportedAndRunGoesOn) {
  fs::create_directory(data.file("Vestamar.ini.tmp"));
  std::vector<const char*> argv{"vestamar"};
  testing::internal::CaptureStderr();
  // Called without load(), which would discard the message under test. The directory named like
  // the temporary file makes the write fail, and the run still gets an identity, though one that
  // is not stored.
  ServerConfig cfg = load_server_settings_in(data.path(), exe.path(), 1, argv.data());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cfg.udn.empty());
  EXPECT_EQ(err, "Could not write " + data.file("Vestamar.ini") +
                     " - running on defaults; the device UUID will change on every start.\n");
}

TEST(ServerDataFolder, ChoiceRules) {
  TempDir exe, root;
  const char* old = std::getenv("ProgramData");
  // Copied at once, because the setenv calls below may change or free what getenv returned.
  std::string saved = old ? old : "";
  ::setenv("ProgramData", root.path().c_str(), 1);
  EXPECT_EQ(choose_server_data_directory(exe.path()), root.file("Vestamar"));
  EXPECT_TRUE(fs::is_directory(root.file("Vestamar")));
  // An empty file is enough: that the ini exists beside the program decides, and it goes before
  // ProgramData.
  write_text(exe.file("Vestamar.ini"), "");
  EXPECT_EQ(choose_server_data_directory(exe.path()), exe.path());
  fs::remove(exe.file("Vestamar.ini"));
  ::setenv("ProgramData", std::string(300, 'x').c_str(), 1);
  EXPECT_EQ(choose_server_data_directory(exe.path()), exe.path());
  write_text(root.file("file"), "");
  ::setenv("ProgramData", root.file("file").c_str(), 1);  // cannot hold a folder
  EXPECT_EQ(choose_server_data_directory(exe.path()), exe.path());
  if (old) ::setenv("ProgramData", saved.c_str(), 1);
  else ::unsetenv("ProgramData");
}

TEST(ServerRestartSettings, OnlyRestartFieldsCount) {
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"friendlyName", [](ServerConfig& c) { c.friendlyName = "x"; }, false},
      {"udn", [](ServerConfig& c) { c.udn = "uuid:x"; }, false},
      {"httpPort", [](ServerConfig& c) { c.httpPort = 1; }, false},
      {"eventPort", [](ServerConfig& c) { c.eventPort = 1; }, false},
      {"bindIp", [](ServerConfig& c) { c.bindIp = "10.0.0.1"; }, false},
      {"logFile", [](ServerConfig& c) { c.logFile = "/x.log"; }, false},
      {"logLevel", [](ServerConfig& c) { c.logLevel = 0; }, false},
      {"pinCores", [](ServerConfig& c) { c.pinCores = true; }, false},
      {"folders", [](ServerConfig& c) { c.folders = {"/m"}; }, true},
      {"localFiles", [](ServerConfig& c) { c.localFiles = true; }, true},
      {"tagViews", [](ServerConfig& c) { c.tagViews = false; }, true},
      {"tagsOn", [](ServerConfig& c) { c.tagsOn.clear(); }, true},
      {"tagsFromNames", [](ServerConfig& c) { c.tagsFromNames = false; }, true},
      {"updateMode", [](ServerConfig& c) { c.updateMode = "all"; }, true},
  };
  for (const auto& c : cases) {
    // Both records start equal and one field is changed in b. The change must differ from that
    // field's default, or a row that expects true passes without testing anything.
    ServerConfig a, b;
    c.change(b);
    EXPECT_EQ(server_restart_settings_equal(a, b), c.equal) << c.name;
  }
}

}  // namespace
