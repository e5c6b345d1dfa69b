/*
 * Checks four start-up decisions: the form of a generated device id, the role a Config selects,
 * where a sibling file goes, and which folder holds the data. The first three tests work on values
 * alone, while the last changes the process-wide ProgramData variable and works in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "renderer/host/command_line.h"
#include "renderer/base/renderer_paths.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(DeviceUuid, VersionFourForm) {
  const std::regex form("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  // If the four variant digits are equally likely, 200 draws miss one with a chance of about 4 *
  // 0.75^200, or 4e-25.
  for (int i = 0; i < 200; ++i) {
    std::string u = make_device_uuid();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
    // "uuid:" takes 5 characters and the first three groups with their dashes 19 (8+1+4+1+4+1), so
    // index 24 is the variant digit.
    variants.insert(u[5 + 19]);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(variants.size(), 4u);  // 8, 9, a and b all occur
}

// Most rows set two rivals next to each other in precedence, so together they fix the whole order.
TEST(Roles, FirstMatchWins) {
  struct Case {
    const char* name;
    void (*set)(Config&);
    RendererRole role;
  } cases[] = {
      {"nothing", [](Config&) {}, RendererRole::Renderer},
      {"list beats everything",
       [](Config& c) { c.listDevices = c.engineMode = c.installService = true; c.selftestFile = "f"; },
       RendererRole::ListDevices},
      {"selftest beats engine", [](Config& c) { c.selftestFile = "f"; c.engineMode = true; }, RendererRole::Selftest},
      {"engine beats install", [](Config& c) { c.engineMode = c.installService = true; }, RendererRole::Engine},
      {"install beats uninstall", [](Config& c) { c.installService = c.uninstallService = true; },
       RendererRole::InstallService},
      {"uninstall beats restart", [](Config& c) { c.uninstallService = true; c.restartServiceAfter = 5; },
       RendererRole::UninstallService},
      {"restart helper", [](Config& c) { c.restartServiceAfter = 5; }, RendererRole::RestartService},
      {"wait-pid is no role", [](Config& c) { c.waitPid = 5; c.startVolume = 3; }, RendererRole::Renderer},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    EXPECT_EQ(select_role(cfg), c.role) << c.name;
  }
}

TEST(Paths, SiblingPath) {
  // The cut falls after the last separator of either kind; without one, the bare name is returned.
  struct Case { const char* path; const char* name; const char* out; } cases[] = {
      {"C:\\data\\Quenrick.ini", "Quenrick.probe", "C:\\data\\Quenrick.probe"},
      {"/var/lib/Quenrick/Quenrick.ini", "Quenrick.devices", "/var/lib/Quenrick/Quenrick.devices"},
      {"Quenrick.ini", "Quenrick.probe", "Quenrick.probe"},
      {"/a\\b/c.ini", "x", "/a\\b/x"},
      {"/", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sibling_path(c.path, c.name), c.out) << c.path;
}

TEST(Paths, DataDirectoryChoice) {
  TempDir t;
  fs::path exe = t.path / "bin", data = t.path / "pd";
  fs::create_directories(exe);
  fs::create_directories(data);
  // A regular file cannot hold a subfolder, which makes creation fail further down.
  std::ofstream(t.path / "plainfile") << "x";
  // The test's own data folder comes back afterwards.
  const std::string own = std::getenv("ProgramData") ? std::getenv("ProgramData") : "";

  setenv("ProgramData", data.c_str(), 1);
  EXPECT_EQ(choose_data_directory(exe.string()), (data / "Quenrick").string());
  // Choosing the folder also creates it: only its parent existed before.
  EXPECT_TRUE(fs::is_directory(data / "Quenrick"));

  // An ini beside the program wins even with ProgramData set.
  std::ofstream(exe / "Quenrick.ini") << "";
  EXPECT_EQ(choose_data_directory(exe.string()), exe.string());
  // Left in place, the ini would keep winning and the fallback checks would prove nothing.
  fs::remove(exe / "Quenrick.ini");

  // A folder that cannot be created falls back to the program folder.
  setenv("ProgramData", (t.path / "plainfile").c_str(), 1);
  EXPECT_EQ(choose_data_directory(exe.string()), exe.string());
  // 300 characters exceed the usual 255-byte limit for one path component.
  setenv("ProgramData", std::string(300, 'x').c_str(), 1);
  EXPECT_EQ(choose_data_directory(exe.string()), exe.string());
  setenv("ProgramData", own.c_str(), 1);
}
