#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "renderer/base/config.h"
#include "renderer/setup/update_control.h"
#include "shared/update/update_download.h"
#include "tests/support/update_rig.h"

namespace {

namespace fs = std::filesystem;
using testsupport::UpdateRig;

// The engine and the clock as the control sees them.
std::atomic<int32_t> engine{0};
std::atomic<bool> as_service{false};
// Not reset between tests: it only moves forward, and only the differences matter.
std::atomic<uint64_t> clock_ms{1000000};

class RendererUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, but TearDown still runs.
    if (!rig.ok()) GTEST_FAIL() << "openssl and the stand-in are needed";
    engine = 0;
    as_service = false;
    // Installed anew for each test, which also replaces hooks that an earlier test put in.
    set_update_control_hooks({[] { return engine.load(); }, [] { return as_service.load(); },
                              [] { return clock_ms.load(); }});
    ini = rig.data.file("Quenrick.ini");
    mode("ask");
  }
  void TearDown() override { EXPECT_TRUE(renderer_update_control().wait_idle(20000)); }
  // A failed ASSERT leaves only this helper, not the test that called it; the same goes for
  // start().
  void mode(const std::string& m) {
    Config cfg;
    cfg.updateMode = m;
    ASSERT_TRUE(write_ini(cfg, ini));
  }
  // Starts the module and waits for its start-up check.
  void start() {
    update_module_start(ini);
    ASSERT_TRUE(renderer_update_control().wait_idle(20000));
  }
  httplib::Response post(const std::string& action, const std::string& form = "", bool guard = true) {
    return UpdateRig::post_action(update_action, "/renderer/api/updates/" + action, form, guard);
  }
  UpdateRig rig;
  std::string ini;
};

// The running version is 0.5.9. Compared as text, "0.5.10" would sort before it; the offer appears
// because the parts are compared as numbers, 10 over 9.
TEST_F(RendererUpdateTest, AGoodManifestBecomesAnOfferOnTheStatus) {
  rig.offer("renderer", "0.5.10");
  start();
  EXPECT_EQ(update_status_json(),
            R"({"orvane":{"product":"renderer","version":"0.5.9","update":{"available":true,"version":"0.5.10",)"
            R"("date":"2026-12-01","notes":"fixes","notes_url":"https://x/n","changed":["one"]}},)"
            R"("updateMode":"ask","busy":false,"message":"","autoPending":false,"service":false})");
  // The start-up check asks once and sends nothing but the product and its version.
  ASSERT_EQ(rig.service.requests().size(), 1u);
  EXPECT_EQ(rig.service.requests()[0], R"({"product":"renderer","version":"0.5.9"})");
}

TEST_F(RendererUpdateTest, TheStartUpCheckKeepsTheControlBusyAndLeavesNoMessage) {
  rig.offer("renderer", "0.5.10");
  // Holds the check open long enough for the refresh to meet it. start() would not do here, as it
  // waits for the check to end.
  rig.service.reply_delay(800);
  update_module_start(ini);
  EXPECT_EQ(post("refresh").body, R"({"ok":false,"message":"busy - try again in a moment"})");
  EXPECT_NE(update_status_json().find(R"("busy":true,"message":"")"), std::string::npos);
  ASSERT_TRUE(renderer_update_control().wait_idle(20000));
  EXPECT_NE(update_status_json().find(R"("busy":false,"message":"")"), std::string::npos) << update_status_json();
}

TEST_F(RendererUpdateTest, ActionsAnswerAsThePageExpects) {
  rig.offer("renderer", "0.5.10");
  start();
  httplib::Response res = post("later", "", false);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"ok":false,"message":"forbidden"})");

  // The rows run in order on one control. A plus in form data is a space, so "mode=+all" carries "
  // all" and is refused rather than trimmed. The only accepted mode comes last, so the saved value
  // can be read after the loop.
  struct Case {
    std::string action, body, reply;
  } cases[] = {
      {"later", "", R"({"ok":true,"message":"hidden until the next check"})"},
      {"mode", "mode=+all", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "mode=weekly", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "", R"({"ok":false,"message":"unknown setting"})"},
      {"install", "", R"({"ok":false,"message":"updates install only when the renderer runs as the system service"})"},
      {"mode", "mode=fixes", R"({"ok":true,"message":"saved"})"},
  };
  // A refused action still answers 200, with the reason in the body; 403 is kept for the request
  // without its guard.
  for (const auto& c : cases) {
    res = post(c.action, c.body);
    EXPECT_EQ(res.status, 200) << c.action;
    EXPECT_EQ(res.body, c.reply) << c.action << " " << c.body;
  }
  EXPECT_EQ(read_update_mode(), "fixes");
  EXPECT_NE(update_status_json().find(R"("available":false)"), std::string::npos) << "hidden by later";

  // A check now shows the offer again; a second one while it runs is refused.
  rig.service.reply(500, "<html>down</html>", "text/html");
  EXPECT_EQ(post("refresh").body, R"({"ok":true,"message":"checking"})");
  EXPECT_EQ(post("refresh").body, R"({"ok":false,"message":"busy - try again in a moment"})");
  ASSERT_TRUE(renderer_update_control().wait_idle(20000));
  // The failed check brings back the offer hidden by "later" and keeps what the last good manifest
  // said, with the error beside it.
  std::string status = update_status_json();
  EXPECT_NE(status.find(R"("available":true,"version":"0.5.10")"), std::string::npos) << status;
  // The x in the delimiter is needed: the text holds a bracket followed by a quote, which would
  // end a plain raw string.
  EXPECT_NE(status.find(R"x("message":"check failed: unexpected reply from the Orvane Audio website (HTTP 500)")x"),
            std::string::npos)
      << status;

  // Playing or paused: no install from the page.
  as_service = true;
  for (int32_t state : {1, 2, 3}) {
    engine = state;
    EXPECT_EQ(post("install").body,
              R"({"ok":false,"message":"stop playback first - updates are not installed while music plays"})");
  }
  // The engine is asked before the download, so a refusal costs no traffic.
  EXPECT_EQ(rig.service.downloads("setup.bin"), 0);
}

TEST_F(RendererUpdateTest, PlaybackThatStartsDuringTheDownloadKeepsTheUpdaterAway) {
  rig.offer("renderer", "0.5.10");
  // Stopped when asked; a track starts while the installer downloads.
  std::atomic<int> asked{0};
  // The first question gets 0 and lets the install begin; each later one gets 2. The control must
  // therefore ask again after the download, and the start-up check in "ask" mode must not use up
  // the first answer.
  set_update_control_hooks({[&] { return asked++ == 0 ? 0 : 2; }, [] { return true; }, [] { return clock_ms.load(); }});
  start();
  renderer_update_control().info().updater_path = std::string(ORVANE_BIN_DIR) + "/orvaneupdate";
  EXPECT_EQ(post("install").body,
            R"({"ok":false,"message":"update not started: stop playback first - updates are not installed while music plays"})");
  // Downloaded once, then refused, with neither installer nor updater copy left behind. The folder
  // is named after the suite, 1.4.0, not the renderer's 0.5.10.
  EXPECT_EQ(rig.service.downloads("setup.bin"), 1);
  EXPECT_FALSE(fs::exists(rig.updates() + "/setup-1.4.0"));
  EXPECT_FALSE(fs::exists(rig.updates() + "/run/orvaneupdate"));
}

TEST_F(RendererUpdateTest, ModesDecideTheAutomaticInstallAtStartUp) {
  // From 0.5.9, "fixes" takes 0.5.12 but not 0.6.0, while "all" takes 0.6.0 too. "ask" and an
  // empty mode install nothing by themselves, nor does "all" outside the service.
  struct Case {
    const char* mode;
    const char* version;
    bool service;
    bool installs;
  } cases[] = {
      {"fixes", "0.5.12", true, true}, {"fixes", "0.6.0", true, false}, {"all", "0.6.0", true, true},
      {"ask", "0.5.12", true, false},  {"", "0.5.12", true, false},     {"all", "0.6.0", false, false},
  };
  // The rig's count runs on across the rows, so the expected totals are 1, 1, 2, 2, 2, 2.
  int downloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.version);
    mode(c.mode);
    as_service = c.service;
    rig.offer("renderer", c.version);
    start();
    if (c.installs) ++downloads;
    EXPECT_EQ(rig.service.downloads("setup.bin"), downloads);
    // An offer held back by the mode or by not being the service is not pending; only one waiting
    // for playback to end is.
    EXPECT_NE(update_status_json().find(R"("autoPending":false)"), std::string::npos);
  }
}

TEST_F(RendererUpdateTest, TheIdleWatchInstallsOnlyAfterTenQuietMinutes) {
  mode("all");
  as_service = true;
  engine = 2;  // playing at start-up: the install waits
  rig.offer("renderer", "0.6.0");
  start();
  EXPECT_NE(update_status_json().find(R"("autoPending":true)"), std::string::npos);
  EXPECT_EQ(rig.service.downloads("setup.bin"), 0);

  auto advance = [](uint64_t ms) { clock_ms += ms; };
  // Stopped: a watch starts; a track within ten minutes ends it without installing.
  engine = 0;
  // `engine` is what the control reads when it asks, this call is the event that starts or ends a
  // watch. The clock then stops at 599000 ms, one second short of the 600000 needed.
  update_on_play_state(0);
  advance(599000);
  engine = 2;
  update_on_play_state(2);
  ASSERT_TRUE(renderer_update_control().wait_idle(5000));
  EXPECT_EQ(rig.service.downloads("setup.bin"), 0);

  // The time runs out while a track plays (its stop not yet seen): still nothing.
  update_on_play_state(0);
  // The event said stopped but `engine` is still 2, so the question asked when the time is up
  // prevents the install. The offer stays pending for the next stop.
  advance(600000);
  ASSERT_TRUE(renderer_update_control().wait_idle(5000));
  EXPECT_EQ(rig.service.downloads("setup.bin"), 0);
  EXPECT_NE(update_status_json().find(R"("autoPending":true)"), std::string::npos);

  // Stopped again and quiet for ten minutes: installed.
  engine = 0;
  update_on_play_state(0);
  advance(600000);
  // The watch acts on its own after the clock jumps, so the download is awaited first, and then
  // the end of the install, before the status is read.
  ASSERT_TRUE(UpdateRig::wait_until([&] { return rig.service.downloads("setup.bin") == 1; }));
  ASSERT_TRUE(renderer_update_control().wait_idle(20000));
  EXPECT_NE(update_status_json().find(R"("autoPending":false)"), std::string::npos);
}

TEST_F(RendererUpdateTest, AnAcceptedInstallRunsTheUpdaterAndShowsItsResult) {
  as_service = true;
  rig.unit_state("Quenrick", "active");
  // The installer stops the renderer as a real one would; the updater brings it back.
  const std::string installer = "#!/bin/sh\necho inactive > '" + rig.tools.file("state-Quenrick") + "'\nexit 0\n";
  rig.offer("renderer", "0.5.10", installer);
  start();
  renderer_update_control().info().updater_path = std::string(ORVANE_BIN_DIR) + "/orvaneupdate";
  EXPECT_EQ(post("install").body,
            R"({"ok":true,"message":"installing 0.5.10 - the renderer stops and starts again; reload this page in a minute"})");
  const std::string result = rig.updates() + "/update-result.json";
  // The updater is a program of its own, so its result file, not an idle control, marks the end of
  // the run.
  ASSERT_TRUE(UpdateRig::wait_until([&] { return fs::exists(result); }));
  std::string status = update_status_json();
  EXPECT_NE(status.find(R"("last_update":{"ok":true,"rolled_back":false,"suite":"1.4.0","message":"updated","when":")"),
            std::string::npos)
      << status;
  EXPECT_NE(rig.tools.calls("systemctl").size(), 0u);
  // The installer left "inactive" here, so "active" shows that the unit was started again.
  EXPECT_EQ(testsupport::read_text(rig.tools.file("state-Quenrick")), "active\n");
  EXPECT_FALSE(fs::exists(rig.updates() + "/setup-1.4.0"));

  // A failing installer is rolled back to the previous one.
  const std::string old_installer = "#!/bin/sh\nexit 0\n";
  rig.service.file("old.bin", old_installer);
  // Starts with a comma because it is added to the manifest's other fields. Hash and size come
  // from the same string, 17 bytes, so they match the file served.
  const std::string previous = R"(,"previous":{"suite":"1.3.0","url":")" + rig.service.file_url("old.bin") +
                               R"(","sha256":")" + testsupport::sha256_hex(old_installer) + R"(","size":)" +
                               std::to_string(old_installer.size()) + "}";
  // Without this the wait below would end at once on the first run's result.
  fs::remove(result);
  rig.offer("renderer", "0.5.10", "#!/bin/sh\nexit 2\n", previous);
  // The control still holds the earlier manifest; the check makes it take the one with the failing
  // installer and its predecessor.
  EXPECT_EQ(post("refresh").body, R"({"ok":true,"message":"checking"})");
  ASSERT_TRUE(renderer_update_control().wait_idle(20000));
  EXPECT_NE(post("install").body.find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(UpdateRig::wait_until([&] { return fs::exists(result); }));
  status = update_status_json();
  // A successful rollback still reports `ok` as false. `suite` names the version that failed,
  // 1.4.0, and the restored one appears only in the message.
  EXPECT_NE(status.find(R"("last_update":{"ok":false,"rolled_back":true,"suite":"1.4.0",)"
                        R"x("message":"installer failed (exit code 2); previous version 1.3.0 restored")x"),
            std::string::npos)
      << status;
}

}  // namespace
