// Runs the page's logic test in a browser against the setup routes on loopback, with a
// scripted device listing and a stand-in engine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "renderer/setup/device_listing.h"
#include "tests/renderer/setup/setup_fixture.h"
#include "tests/support/env_skip.h"
#include "tests/support/command_output.h"

namespace {

using setuptest::SetupSite;
using testsupport::write_text;

TEST_F(SetupSite, PageLogicInABrowser) {
  if (testsupport::command_output("command -v node").empty()) ORVANE_SKIP_WITHOUT("node is missing");
  reset_device_scan_for_tests();
  write_text(dir.file("lister.sh"),
             "echo 'Output devices:'\n"
             "echo '  0 - DAC A [WASAPI] {bits:16,24}{rates:44100,96000,192000}'\n"
             "echo '  1 - DAC A [WDM-KS] {bits:16,24}{rates:44100,96000,192000}{backend:waveRT}'\n"
             "echo '  2 - DAC B [WDM-KS] {bits:24}{rates:48000}{backend:waveCyclic}'\n"
             "echo '  3 - DAC C [WASAPI] {bits:}{rates:}'\n");
  setup_site_links().listing_command = {"/bin/sh", dir.file("lister.sh")};
  // No log of its own: the page shows and clears the one an earlier run left.
  running.logFile.clear();
  std::filesystem::create_directories(dir.path / "default");
  write_text(dir.file("default/Quenrick.log"), "an earlier run\n");
  // The page's own port, so that a restart that keeps the port polls this server.
  running.httpPort = port;
  Config file = running;
  file.httpPort = port;
  // The saved device is the start of a listed name; its profile holds a rate cap the
  // device does not list, and another DAC has a profile of its own.
  file.outputDevice = "wdmks:DAC";
  file.dacProfiles["DAC"].maxSampleRate = 1536000;
  file.dacProfiles["DAC C"].backendPriority = false;
  file.dacProfiles["DAC C"].latencyMs = 120;
  ASSERT_TRUE(write_ini(file, ini));
  ASSERT_EQ(reload_config(ini).maxSampleRate, 1536000);

  int status = 0;
  const std::string out = testsupport::command_output(
      "ORVANE_SOURCE_DIR='" ORVANE_SOURCE_DIR "' NODE_PATH='" ORVANE_SOURCE_DIR
      "/tests/support/browser/node_modules' timeout 200 node '" ORVANE_SOURCE_DIR
      "/tests/renderer/web/setup_page_logic_test.js' 'http://127.0.0.1:" + std::to_string(port) +
          "/renderer/setup' 2>&1",
      &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) ORVANE_SKIP_WITHOUT(out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(engine_restarts, 1);  // the engine-only save
  EXPECT_EQ(whole_restarts, 2);   // the port move and the name change
  EXPECT_EQ(testsupport::read_text(dir.file("default/Quenrick.log")), "");
  reset_device_scan_for_tests();
}

}  // namespace
