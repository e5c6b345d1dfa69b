/*
 * Drives the server's update module from start-up to the answers of its action handler, against a
 * rig that offers versions and counts downloads. A test writes an update mode to an ini, lets the
 * rig offer a version, starts the module and waits until it is idle before it looks at the status
 * JSON or the download count. The order matters: the mode, the offer and the service flag have to
 * stand before the start, because the start itself may install.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "server/base/server_config.h"
#include "server/base/server_log.h"
#include "server/setup/server_updates.h"
#include "tests/support/update_rig.h"

namespace {

namespace fs = std::filesystem;
using testsupport::UpdateRig;

// The hook is a lambda without captures, so it reads this flag at namespace scope. A test can flip
// the flag between starts without setting the hooks again.
std::atomic<bool> as_service{false};

class ServerUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig.ok()) GTEST_FAIL() << "openssl and the stand-in are needed";
    server_log_init(1, false);
    as_service = false;
    set_server_update_hooks({[] { return as_service.load(); }});
    ini = rig.data.file("Vestamar.ini");
    mode("ask");
  }
  // The wait runs while the rig still exists, since gtest destroys the fixture's members after
  // TearDown.
  void TearDown() override { EXPECT_TRUE(server_update_control().wait_idle(20000)); }
  void mode(const std::string& m) {
    ServerConfig cfg = server_settings_defaults();
    cfg.updateMode = m;
    ASSERT_TRUE(write_server_ini(cfg, ini));
  }
  // An ASSERT in a helper returns from the helper alone, so after a timeout the test body goes on
  // with its failure recorded.
  void start(const std::string& path = "") {
    server_update_module_start(path.empty() ? ini : path);
    ASSERT_TRUE(server_update_control().wait_idle(20000));
  }
  std::string post(const std::string& action, const std::string& mode_value = "") {
    return UpdateRig::post_action(server_update_action, "/api/updates/" + action,
                                  mode_value.empty() ? "" : "mode=" + mode_value)
        .body;
  }
  UpdateRig rig;
  std::string ini;
};

TEST_F(ServerUpdateTest, StatusHasItsFiveMembersAndTheOffer) {
  rig.offer("server", "0.3.7");
  start();
  EXPECT_EQ(server_update_status_json(),
            R"({"orvane":{"product":"server","version":"0.3.5","update":{"available":true,"version":"0.3.7",)"
            R"("date":"2026-12-01","notes":"fixes","notes_url":"https://x/n","changed":["one"]}},)"
            R"("updateMode":"ask","busy":false,"message":"","service":false})");
  // A request with nothing set on it gets 403, while those built by post() reach their actions.
  httplib::Request bare;
  httplib::Response res;
  server_update_action(bare, res);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"ok":false,"error":"forbidden"})");
  EXPECT_EQ(post("later"), R"({"ok":true,"message":"hidden until the next check"})");
  EXPECT_EQ(post("mode", "weekly"), R"({"ok":false,"message":"unknown setting"})");
  // SetUp left the service flag false, so install is refused although 0.3.7 is on offer.
  EXPECT_EQ(post("install"), R"({"ok":false,"message":"updates install only when the server runs as the system service"})");
  EXPECT_EQ(post("mode", "all"), R"({"ok":true,"message":"saved"})");
  EXPECT_EQ(server_read_update_mode(), "all");
}

TEST_F(ServerUpdateTest, InstallsByItselfOnlyAtStartUpOfTheService) {
  struct Case {
    const char* mode;
    const char* version;
    bool service;
    bool installs;
  } cases[] = {
      {"fixes", "0.3.7", true, true}, {"fixes", "0.4.0", true, false}, {"all", "0.4.0", false, false},
      {"all", "0.4.0", true, true},
  };
  // The rig's count is never reset, so the expected value is a running total: 1, 1, 1, 2 over the
  // four cases. From 0.3.5, "fixes" takes 0.3.7 but not 0.4.0.
  int downloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.version);
    mode(c.mode);
    as_service = c.service;
    rig.offer("server", c.version);
    start();
    if (c.installs) ++downloads;
    EXPECT_EQ(rig.service.downloads("setup.bin"), downloads);
  }
  // A newer version found by a check on the page is offered, never installed by itself.
  rig.offer("server", "0.5.0");
  // Mode "all" and the service flag still stand from the last case, which did install. What
  // differs here is that a refresh and not a start finds the version.
  EXPECT_EQ(post("refresh"), R"({"ok":true,"message":"checking"})");
  ASSERT_TRUE(server_update_control().wait_idle(20000));
  EXPECT_NE(server_update_status_json().find(R"("version":"0.5.0")"), std::string::npos);
  EXPECT_EQ(rig.service.downloads("setup.bin"), downloads);
}

TEST_F(ServerUpdateTest, AModeThatCannotBeWrittenLeavesTheIniAlone) {
  // An ini path whose temporary file cannot be made: a folder stands at its name.
  std::string blocked = rig.data.file("blocked.ini");
  ServerConfig cfg = server_settings_defaults();
  ASSERT_TRUE(write_server_ini(cfg, blocked));
  std::string before = testsupport::read_text(blocked);
  // The folder is given a child because removing a folder that is not empty fails too, so the name
  // cannot be freed by a plain remove.
  fs::create_directory(blocked + ".tmp");
  fs::create_directory(blocked + ".tmp/x");
  rig.offer("server", "0.3.7");
  start(blocked);
  EXPECT_EQ(post("mode", "all"), R"({"ok":false,"message":"could not write )" + blocked + "\"}");
  EXPECT_EQ(testsupport::read_text(blocked), before);
}

}  // namespace
