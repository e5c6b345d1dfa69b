// plugin.ini reading and discovery: the keys, defaults and refusals, and the list.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/base/server_log.h"
#include "server/plugins/plugin_registry.h"
#include "shared/log/process_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::write_text;

namespace {

// The tests check logged lines, so logging has to be on before the code under test runs.
struct LogOn {
  LogOn() {
    log_init(true);
    server_log_init(1, true);
  }
};

// A plug-in folder with a plugin.ini and, unless told otherwise, its program.
std::string make_plugin(const testsupport::TempDir& dir, const std::string& folder, const std::string& ini,
                        const std::string& exe = "run") {
  fs::create_directories(dir.path / "Plugins" / folder);
  write_text(dir.path / "Plugins" / folder / "plugin.ini", ini);
  // An empty exe leaves the folder without a program, so a test can put a link under that name.
  if (!exe.empty()) write_text(dir.path / "Plugins" / folder / exe, "#!/bin/sh\n");
  return (dir.path / "Plugins" / folder).string();
}

// A name that is missing falls back to the id and a button that is missing to the name, so a file
// with only id and exe yields "tool" for all three. Keys are matched in lower case only, and an id
// holds 1 to 40 characters without capitals, dots or slashes.
TEST(PluginIni, ReadsKeysAndRefusesWhatIsNotOurs) {
  LogOn on;
  struct Case {
    const char* what;
    std::string ini;
    bool accepted;
    std::string id, name, button, description;
    const char* warning;  // part of the WARN line when refused
  } cases[] = {
      {"plain", "id=tool\nname=Tool\nversion=1.2\nbutton=Open\ndescription=Does things\nexe=run\n", true,
       "tool", "Tool", "Open", "Does things", nullptr},
      {"bom and crlf", "\xEF\xBB\xBFid=tool\r\nexe=run\r\n", true, "tool", "tool", "tool", "", nullptr},
      {"sections, comments, blanks", "[main]\n# id=no\n; exe=no\n  id =  tool  \nexe= run\n", true, "tool",
       "tool", "tool", "", nullptr},
      {"name without button", "id=tool\nname=Tool\nexe=run\n", true, "tool", "Tool", "Tool", "", nullptr},
      {"value keeps further equals", "id=tool\ndescription=a=b = c\nexe=run\n", true, "tool", "tool", "tool",
       "a=b = c", nullptr},
      {"last of a key twice", "id=first\nid=tool\nexe=run\n", true, "tool", "tool", "tool", "", nullptr},
      {"one-character id", "id=t\nexe=run\n", true, "t", "t", "t", "", nullptr},
      {"40-character id", "id=" + std::string(40, 'a') + "\nexe=run\n", true, std::string(40, 'a'),
       std::string(40, 'a'), std::string(40, 'a'), "", nullptr},
      {"41-character id", "id=" + std::string(41, 'a') + "\nexe=run\n", false, "", "", "", "", "needs a valid id"},
      {"capital in id", "id=Tool\nexe=run\n", false, "", "", "", "", "needs a valid id"},
      {"dot in id", "id=to.ol\nexe=run\n", false, "", "", "", "", "needs a valid id"},
      {"slash in id", "id=to/ol\nexe=run\n", false, "", "", "", "", "needs a valid id"},
      {"key in capitals", "ID=tool\nexe=run\n", false, "", "", "", "", "needs a valid id"},
      {"no exe", "id=tool\n", false, "", "", "", "", "needs a valid id and an exe"},
      {"exe with slash", "id=tool\nexe=../run\n", false, "", "", "", "", "needs a valid id and an exe"},
      {"exe with backslash", "id=tool\nexe=a\\run\n", false, "", "", "", "", "needs a valid id and an exe"},
      {"exe with colon", "id=tool\nexe=c:run\n", false, "", "", "", "", "needs a valid id and an exe"},
      {"exe dot-dot", "id=tool\nexe=..\n", false, "", "", "", "", "needs a valid id and an exe"},
      {"exe missing", "id=tool\nexe=absent\n", false, "", "", "", "", "absent not found"},
      {"binary", std::string("\x00\x01\xff=\x02\n", 5), false, "", "", "", "", "needs a valid id"},
  };
  // A new folder and a new log for each case, so a warning from one cannot satisfy the next.
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    testsupport::CapturedLog log;
    std::string folder = make_plugin(dir, "p", c.ini);
    auto p = plugins::read_plugin_ini(folder, "/data");
    // It has to stop here on a mismatch: an accepted case has no warning text, and the else branch
    // would search for a null pointer.
    ASSERT_EQ(p != nullptr, c.accepted) << c.what;
    if (p) {
      EXPECT_EQ(p->id, c.id) << c.what;
      EXPECT_EQ(p->name, c.name) << c.what;
      EXPECT_EQ(p->button, c.button) << c.what;
      EXPECT_EQ(p->description, c.description) << c.what;
      // The state is set by reading alone, before any process exists.
      EXPECT_EQ(p->state, "starting") << c.what;
      EXPECT_EQ(p->exePath, folder + "/run") << c.what;
      // The data folder is named after the id and not after the folder "p" the plug-in lies in.
      EXPECT_EQ(p->dataFolder, "/data/Plugins/" + c.id) << c.what;
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.what << ": " << log.text();
    }
  }
}

TEST(PluginIni, RefusesAProgramThatLinksOutOfItsFolder) {
  LogOn on;
  testsupport::TempDir dir;
  testsupport::CapturedLog log;
  std::string folder = make_plugin(dir, "p", "id=tool\nexe=run\n", "");
  // The target exists and can run, so the refusal is about where it lies and not about a missing
  // file.
  fs::create_symlink("/bin/sh", fs::path(folder) / "run");
  EXPECT_EQ(plugins::read_plugin_ini(folder, "/data"), nullptr);
  EXPECT_NE(log.text().find("is not a program inside its folder"), std::string::npos) << log.text();

  // A link that stays inside the folder is the plug-in's own business.
  std::string inside = make_plugin(dir, "q", "id=tool\nexe=start\n", "real");
  // A relative target is resolved from the link's own folder, so this one stays inside.
  fs::create_symlink("real", fs::path(inside) / "start");
  EXPECT_NE(plugins::read_plugin_ini(inside, "/data"), nullptr);
}

// Three situations, each with the list reset first because it belongs to the whole process: no
// plug-in folder at all, an empty one, and one with a duplicate id, a hidden folder and a stray
// file.
TEST(PluginDiscovery, KeepsTheFirstOfAnIdSkipsDotFoldersAndSaysWhenThereAreNone) {
  LogOn on;
  {
    testsupport::TempDir dir;
    testsupport::CapturedLog log;
    plugins::reset_plugin_list_for_tests();
    // The "Plugins" folder was never created here, and that is the case which gets a log line.
    plugins::discover_plugins(dir.file("Plugins"), dir.file("data"), 9400, false);
    EXPECT_EQ(log.count("no plugins installed"), 1u);
    // An empty list is still a complete JSON object.
    EXPECT_EQ(plugins::plugin_list_json(), "{\"plugins\":[]}");
  }
  {
    testsupport::TempDir dir;
    testsupport::CapturedLog log;
    fs::create_directories(dir.path / "Plugins");
    plugins::reset_plugin_list_for_tests();
    plugins::discover_plugins(dir.file("Plugins"), dir.file("data"), 9400, false);
    EXPECT_EQ(log.text(), "");  // an empty folder says nothing
  }
  testsupport::TempDir dir;
  testsupport::CapturedLog log;
  make_plugin(dir, "a", "id=tool\nname=Tool \"A\"\nversion=1\nexe=run\n");
  // The same id as folder "a", so only one of the two may enter the list.
  make_plugin(dir, "b", "id=tool\nname=Tool B\nexe=run\n");
  make_plugin(dir, ".hidden", "id=hidden\nexe=run\n");
  make_plugin(dir, "c", "id=other\nname=Other\nversion=2\ndescription=<b>x</b>\nexe=run\n");
  write_text(dir.path / "Plugins" / "plugin.ini", "id=file\nexe=run\n");  // a file, not a folder
  plugins::reset_plugin_list_for_tests();
  plugins::discover_plugins(dir.file("Plugins"), dir.file("data"), 9400, false);
  auto list = plugins::plugin_list_snapshot();
  // One "tool" and "other": the duplicate, the dot folder and the loose plugin.ini add nothing.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(log.count("ignoring a second plugin with id tool"), 1u);
  // The dot folder is passed over without a word, not refused with a warning.
  EXPECT_EQ(log.count("hidden"), 0u);
  EXPECT_EQ(plugins::plugin_server_port(), 9400);
  EXPECT_NE(plugins::find_plugin("other"), nullptr);
  // An id has to match in full; its beginning is not enough.
  EXPECT_EQ(plugins::find_plugin("othe"), nullptr);
  const std::string json = plugins::plugin_list_json();
  // The entry is compared as one piece, so the order of the keys counts too. The button falls back
  // to the name, and markup in the description goes out as it stands.
  EXPECT_NE(json.find("{\"id\":\"other\",\"name\":\"Other\",\"version\":\"2\",\"button\":\"Other\","
                      "\"description\":\"<b>x</b>\",\"state\":\"starting\"}"),
            std::string::npos)
      << json;
  // Which of "a" and "b" won depends on the order the folders were visited in, so the escaped
  // quotes are checked only if "a" did and stands first.
  if (list[0].id == "tool" && list[0].name == "Tool \"A\"") {
    EXPECT_NE(json.find("Tool \\\"A\\\""), std::string::npos) << json;
  }
  // Leaves nothing behind for the tests that run later in the same process.
  plugins::reset_plugin_list_for_tests();
}

}  // namespace
