// What the host binds at start-up: the services, the UPnP device and the setup site reach
// the DAC watch and the setup site above them, and a test's reset of a set of calls keeps
// what was bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/audio_endpoints/audio_endpoints.h"
#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/engine/engine_client.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/upward_calls.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/services/player_events.h"
#include "renderer/setup/setup_links.h"
#include "renderer/upnp/http_server.h"
#include "tests/renderer/setup/setup_fixture.h"
#include "tests/renderer/upnp/http/test_server.h"
#include "tests/support/temp_dir.h"

namespace {

// The configured DAC is not plugged in: no device at all.
class UpwardCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::audio::set_audio_system(std::make_shared<platform::audio::VirtualDac>(""));
    cfg.friendlyName = "Room";
    cfg.outputDevice = "Speakers (USB DAC)";
    // The watch judges the engine's device; no engine has to run for that.
    engine_client_set_program(dir.file("no-engine"));
    ASSERT_FALSE(start_engine(cfg, nullptr, nullptr));
    bind_upward_calls();
    update_renderer_name();
    ASSERT_TRUE(dac_problem());
  }
  void TearDown() override {
    reset_neighbour_calls();
    reset_setup_site_links();
  }

  testsupport::TempDir dir;
  Config cfg;
};

TEST_F(UpwardCalls, EveryFloorBelowShowsTheDacWatchsState) {
  struct Reader {
    const char* where;
    std::function<std::string()> read;
  };
  const Reader names[] = {
      {"services", [] { return neighbour_calls().renderer_display_name("Room"); }},
      {"services after a test's reset",
       [] {
         neighbour_calls().renderer_display_name = [](const std::string& n) { return n; };
         reset_neighbour_calls();
         return neighbour_calls().renderer_display_name("Room");
       }},
      {"device description", [] { return renderer_service_links().display_name("Room"); }},
      {"setup site", [] { return setup_site_links().renderer_display_name("Room"); }},
      {"setup site after a test's reset",
       [] {
         setup_site_links().renderer_display_name = [](const std::string& n) { return n; };
         reset_setup_site_links();
         return setup_site_links().renderer_display_name("Room");
       }},
  };
  for (const Reader& r : names) EXPECT_EQ(r.read(), "Room [No DAC]") << r.where;

  const Reader states[] = {
      {"a control point's refusal", [] { return neighbour_calls().dac_error_text(); }},
      {"the setup page's DAC line", [] { return setup_site_links().dac_state_text(); }},
  };
  for (const Reader& r : states) EXPECT_EQ(r.read(), "DAC not connected") << r.where;
  EXPECT_TRUE(neighbour_calls().dac_problem()) << "OpenHome Standby";
}

// The UPnP server carries the setup page and its API once the host bound them.
TEST_F(UpwardCalls, TheUpnpServerServesTheSetupSite) {
  cfg.iniPath = dir.file("Quenrick.ini");
  ASSERT_TRUE(write_ini(cfg, cfg.iniPath));
  TestServer server(cfg);
  httplib::Client client = server.client();
  const auto page = client.Get("/renderer/setup");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  const auto status = client.Get("/renderer/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"displayName\":\"Room [No DAC]\""), std::string::npos) << status->body;
  EXPECT_EQ(renderer_service_links().setup_page_url(cfg, "10.1.2.3"), "http://10.1.2.3:8300/renderer/setup");
}

// A turn of the events thread wakes the setup page's open event stream.
TEST_F(UpwardCalls, AnEventsTurnReachesTheSetupPagesStream) {
  TestServer server(cfg);
  setuptest::StreamClient stream(server.port);
  ASSERT_TRUE(stream.wait_for("data: "));
  EngineStatus status;
  status.volume = 33;
  neighbour_calls().engine_status = [status] { return status; };
  setup_site_links().engine_status = [status] { return status; };
  player_events_turn(cfg, kChangeAction);
  EXPECT_TRUE(stream.wait_for("\"volume\":33")) << stream.received();
  stop_event_streams();
}

}  // namespace
