// The DAC watch: names in their normal form, profiles that follow a renamed DAC, and the
// whole renderer following a DAC plugged into and out of its virtual hardware.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_endpoints/audio_event.h"
#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/engine/engine_client.h"
#include "renderer/host/dac_watch.h"
#include "renderer/setup/setup_links.h"
#include "tests/support/child_processes.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"
#include "tests/support/private_netns.h"
#include "tests/support/ssdp_probe.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

TEST(DacNames, NormalFormDropsWindowsDuplicateNumbers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Speakers (2- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (12- USB DAC)", "Speakers (USB DAC)"},
      {"USB DAC (2- USB Audio)", "USB DAC (USB Audio)"},
      {"Speakers (2 USB DAC)", "Speakers (2 USB DAC)"},
      {"Speakers (USB DAC)", "Speakers (USB DAC)"},
      {"No parenthesis", "No parenthesis"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_device_name(c.in), c.out) << c.in;

  const std::vector<std::string> names = {"Speakers (2- USB DAC)", "USB DAC (2- USB Audio)"};
  EXPECT_EQ(match_device_name(names, "Speakers (USB DAC)"), "Speakers (2- USB DAC)");
  EXPECT_EQ(match_device_name(names, "Speakers (2- USB DAC)"), "Speakers (2- USB DAC)");
  EXPECT_EQ(match_device_name(names, "USB DAC"), "");
}

TEST(DacProfiles, ARenamedDacTakesItsProfileAlong) {
  Config cfg;
  cfg.outputDevice = "wdmks:Speakers (USB DAC)";
  DacSettings p;
  p.latencyMs = 30;
  p.backendPriority = true;
  cfg.dacProfiles["Speakers (USB DAC)"] = p;
  EXPECT_EQ(find_dac_profile(cfg, "Speakers (3- USB DAC)"), "Speakers (USB DAC)");
  EXPECT_EQ(find_dac_profile(cfg, "wdmks:Speakers (USB DAC)"), "Speakers (USB DAC)");
  EXPECT_EQ(find_dac_profile(cfg, "Other"), "");

  rename_dac_profile(cfg, "Speakers (USB DAC)", "Speakers (3- USB DAC)");
  EXPECT_EQ(cfg.dacProfiles.count("Speakers (USB DAC)"), 0u);
  ASSERT_EQ(cfg.dacProfiles.count("Speakers (3- USB DAC)"), 1u);
  EXPECT_EQ(cfg.outputDevice, "wdmks:Speakers (3- USB DAC)");
  EXPECT_EQ(cfg.latencyMs, 30);

  Config plain;
  plain.outputDevice = "Old";
  set_output_device_name(plain, " New ");
  EXPECT_EQ(plain.outputDevice, "New");
  plain.outputDevice = "wdmks:Old";
  set_output_device_name(plain, "New");
  EXPECT_EQ(plain.outputDevice, "wdmks:New");
}

// The real program, in a network of its own, on a virtual hardware file the test edits.
class RunningRenderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    in_netns = testsupport::enter_private_lan_netns("10.77.3.2", why);
    // What the renderer leaves running comes to us, so that it ends before the test's
    // folder goes: a program that starts after that keeps its data beside itself instead.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void SetUp() override {
    if (!in_netns) ORVANE_SKIP_WITHOUT(why);
  }
  void TearDown() override { stop_renderer(); }

  void stop_renderer() {
    if (pid > 0) {
      kill(pid, SIGINT);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
    // Whatever it left behind was handed to us: end it and collect it.
    EXPECT_TRUE(testsupport::end_child_processes(SIGKILL, 0)) << "a child outlived the renderer";
  }

  void set_hardware(const std::string& text) {
    write_text(dir.file("dac.tmp"), text);
    fs::rename(dir.file("dac.tmp"), dir.file("dac.conf"));
  }
  void start(const std::string& ini) {
    fs::create_directories(dir.path / "Quenrick");
    write_text(dir.path / "Quenrick" / "Quenrick.ini", ini);
    const std::string program = std::string(ORVANE_BIN_DIR) + "/quenrick";
    pid = fork();
    if (pid == 0) {
      setenv("ProgramData", dir.path.c_str(), 1);
      setenv("VIRTUAL_DAC_FILE", dir.file("dac.conf").c_str(), 1);
      FILE* f = freopen("/dev/null", "w", stdout);
      (void)f;
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  std::string log() { return read_text(dir.path / "Quenrick" / "Quenrick.log"); }
  bool logged(const std::string& line, int ms = 20000) {
    for (int i = 0; i < ms / 25; ++i) {
      if (log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  std::string described_name() {
    httplib::Client c("10.77.3.2", kPort);
    auto r = c.Get("/renderer/description.xml");
    if (!r || r->status != 200) return "(no description)";
    size_t a = r->body.find("<friendlyName>"), b = r->body.find("</friendlyName>");
    return a == std::string::npos || b == std::string::npos ? "(no name)" : r->body.substr(a + 14, b - a - 14);
  }
  bool described(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      if (described_name() == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static constexpr int kPort = 18350;
  static bool in_netns;
  static std::string why;
  testsupport::TempDir dir;
  pid_t pid = -1;
};
bool RunningRenderer::in_netns = false;
std::string RunningRenderer::why;

const char* const kOnboard =
    "[endpoint]\nname = Speakers (Onboard)\ninstanceId = HDAUDIO\\X\nformFactor = 1\npresent = 1\n"
    "rates = 48000\nformats = 16/16\n\n";
const char* const kDacB =
    "[endpoint]\nname = Speakers (USB DAC B)\ninstanceId = USB\\VID_0001&PID_0003\\B\npresent = 1\n"
    "rates = 44100, 48000\nformats = 24/32\n";

// A new name is announced again: byebye first (no OpenHome subscriber holds the old one),
// then alive.
bool reannounced(const testsupport::SsdpProbe& group) {
  bool bye = false;
  for (const std::string& d : group.collect(4000, "NOTIFY")) {
    if (d.find("NTS: ssdp:byebye") != std::string::npos) bye = true;
    if (bye && d.find("NTS: ssdp:alive") != std::string::npos) return true;
  }
  return false;
}

TEST_F(RunningRenderer, FollowsADacPluggedInWithSavedSettingsAndOut) {
  testsupport::SsdpProbe group(true, "10.77.3.2", "10.77.3.2");
  set_hardware(kOnboard);
  start("udn=uuid:00000000-0000-0000-0000-000000000031\n[UPnP]\nfriendlyName=Test Room\nhttpPort=" +
        std::to_string(kPort) + "\neventPort=" + std::to_string(kPort + 1) +
        "\n[Audio]\noutputDevice=Speakers (USB DAC A)\nstreamBufMb=8\noutputBufMb=16\n"
        "[DAC Speakers (USB DAC A)]\nbackendPriority=wasapi\nlatencyMs=20\n"
        "[DAC Speakers (USB DAC B)]\nbackendPriority=wasapi\nlatencyMs=40\n"
        "[Logging]\nlogFile=" + (dir.path / "Quenrick" / "Quenrick.log").string() + "\n");
  ASSERT_TRUE(logged("all subsystem threads started")) << log();
  EXPECT_TRUE(logged("[INFO] [dac-watch] renderer name \"Test Room [No DAC]\"")) << log();
  EXPECT_TRUE(described("Test Room [No DAC]")) << described_name();
  group.collect(300, "");  // what the start announced

  // The one DAC of the new scan has saved settings: the renderer switches to it.
  set_hardware(std::string(kOnboard) + kDacB);
  ASSERT_TRUE(logged("[INFO] [dac-watch] \"Speakers (USB DAC A)\" is not connected; \"Speakers (USB DAC B)\" is, "
                     "with saved settings - switching to it and restarting the audio engine"))
      << log();
  EXPECT_TRUE(logged("[INFO] [dac-watch] renderer name now \"Test Room\"")) << log();
  EXPECT_TRUE(described("Test Room")) << described_name();
  EXPECT_TRUE(reannounced(group));
  const std::string ini = read_text(dir.path / "Quenrick" / "Quenrick.ini");
  EXPECT_NE(ini.find("\noutputDevice=Speakers (USB DAC B)\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[DAC Speakers (USB DAC A)]"), std::string::npos) << ini;

  // Unplugged: no DAC again.
  const size_t before = log().size();
  set_hardware(kOnboard);
  ASSERT_TRUE(logged("[INFO] [dac-watch] renderer name now \"Test Room [No DAC]\"")) << log().substr(before);
  EXPECT_TRUE(described("Test Room [No DAC]")) << described_name();
  EXPECT_TRUE(reannounced(group));
}

std::string endpoint(const std::string& name, const std::string& id) {
  return "[endpoint]\nname = " + name + "\ninstanceId = USB\\" + id + "\npresent = 1\nrates = 44100\nformats = 24/32\n\n";
}

using testsupport::eventually;

// The watch's clock, moved by the test: each wait for quiet is noted, and ends at the next
// notification or once the test has moved the time to its end. Parked, it never ends, so
// the watch left running touches nothing more as the test program exits.
class QuietClock {
 public:
  DacWatchClock clock(const std::shared_ptr<QuietClock>& self) {
    return {[self](platform::AudioEvent& notified, int ms) {
      std::unique_lock<std::mutex> lk(self->m_);
      self->waits_.push_back(ms);
      const int64_t end = self->now_ms_ + ms;
      self->cv_.notify_all();
      for (;;) {
        self->cv_.wait(lk, [&] { return !self->parked_; });
        if (self->now_ms_ >= end) return false;
        lk.unlock();
        const bool came = notified.wait(5);
        lk.lock();
        if (came && !self->parked_) return true;
      }
    }};
  }
  void advance_ms(int64_t ms) {
    std::lock_guard<std::mutex> lk(m_);
    now_ms_ += ms;
  }
  void park() {
    std::lock_guard<std::mutex> lk(m_);
    parked_ = true;
  }
  bool wait_for_waits(size_t count) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waits_.size() >= count; });
  }
  std::vector<int> waits() {
    std::lock_guard<std::mutex> lk(m_);
    return waits_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t now_ms_ = 0;
  bool parked_ = false;
  std::vector<int> waits_;
};

// Tells when the watch has registered for notifications: the test changes the hardware
// only after that.
struct WatchedDac : platform::audio::VirtualDac {
  using VirtualDac::VirtualDac;
  int register_notify(platform::audio::EndpointNotify cb) override {
    const int id = VirtualDac::register_notify(std::move(cb));
    registered = true;
    return id;
  }
  std::atomic<bool> registered{false};
};

// The watch in this process, on virtual hardware the test edits and a clock it moves: a
// DAC registers several interfaces at once, so nothing is looked at while notifications
// keep coming, and the look comes a whole quiet window after the last of them.
TEST(DacWatch, LooksOnceTheNotificationsAreQuietForTheWindow) {
  testsupport::TempDir dir;
  setenv("ProgramData", dir.path.c_str(), 1);
  const std::string hardware = dir.file("dac.conf");
  auto set_hardware = [&](const std::string& text) {
    write_text(dir.file("dac.tmp"), text);
    fs::rename(dir.file("dac.tmp"), hardware);
  };
  set_hardware(std::string(kOnboard) + kDacB);
  auto dac = std::make_shared<WatchedDac>(hardware);
  platform::audio::set_audio_system(dac);
  write_text(dir.file("lister.sh"), "echo 'Output devices:'\n");
  setup_site_links().listing_command = {"/bin/sh", dir.file("lister.sh")};
  Config cfg;
  cfg.friendlyName = "Test Room";
  cfg.outputDevice = "Speakers (USB DAC B)";
  cfg.iniPath = dir.file("Quenrick.ini");
  ASSERT_TRUE(write_ini(cfg, cfg.iniPath));
  // The watch judges the engine's device; no engine has to run for that.
  engine_client_set_program(dir.file("no-engine"));
  EXPECT_FALSE(start_engine(cfg, nullptr, nullptr));
  auto clock = std::make_shared<QuietClock>();
  dac_watch_set_clock(clock->clock(clock));
  dac_watch_start(cfg);
  EXPECT_EQ(renderer_display_name("Test Room"), "Test Room");
  ASSERT_TRUE(eventually([&] { return dac->registered.load(); }));

  set_hardware(kOnboard);  // the DAC unplugged
  ASSERT_TRUE(clock->wait_for_waits(1));
  clock->advance_ms(1000);
  set_hardware(std::string(kOnboard) + endpoint("Speakers (USB DAC C)", "C"));  // another one, within the window
  ASSERT_TRUE(clock->wait_for_waits(2));
  clock->advance_ms(1499);
  EXPECT_EQ(clock->waits(), (std::vector<int>{1500, 1500}));
  EXPECT_EQ(renderer_display_name("Test Room"), "Test Room") << "looked before the notifications were quiet";
  clock->advance_ms(1);
  EXPECT_TRUE(eventually([] { return renderer_display_name("Test Room") == "Test Room [No DAC]"; }))
      << renderer_display_name("Test Room");
  clock->park();
}


// What the watch does at start-up with the devices it finds.
TEST_F(RunningRenderer, AtStartUpFollowsARenameOrTheOneDacWithSavedSettings) {
  struct Case {
    const char* name;
    std::string hardware;
    std::string configured;
    std::string line;
    std::string device_after;  // empty: the ini keeps its device
  } cases[] = {
      {"renamed by the system", endpoint("Speakers (2- USB DAC)", "R"), "Speakers (USB DAC)",
       "[INFO] [dac-watch] \"Speakers (USB DAC)\" is now connected as \"Speakers (2- USB DAC)\" - following it "
       "with the same settings and restarting the audio engine",
       "Speakers (2- USB DAC)"},
      {"one DAC with saved settings", endpoint("Speakers (USB DAC B)", "B"), "Speakers (USB DAC A)",
       "[INFO] [dac-watch] \"Speakers (USB DAC A)\" is not connected; \"Speakers (USB DAC B)\" is, with saved "
       "settings - switching to it with its own settings and restarting the audio engine",
       "Speakers (USB DAC B)"},
      {"two DACs with saved settings", endpoint("Speakers (USB DAC B)", "B") + endpoint("Speakers (USB DAC C)", "C"),
       "Speakers (USB DAC A)",
       "[INFO] [dac-watch] \"Speakers (USB DAC A)\" is not connected; more than one connected DAC has saved "
       "settings (\"Speakers (USB DAC B)\", \"Speakers (USB DAC C)\") - not switching: choose one on the setup page",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_hardware(c.hardware);
    start("udn=uuid:00000000-0000-0000-0000-000000000032\n[UPnP]\nfriendlyName=Test Room\nhttpPort=" +
          std::to_string(kPort) + "\neventPort=" + std::to_string(kPort + 1) + "\n[Audio]\noutputDevice=" +
          c.configured + "\nstreamBufMb=8\noutputBufMb=16\n[DAC " + c.configured +
          "]\nbackendPriority=wasapi\nlatencyMs=20\n[DAC Speakers (USB DAC B)]\nbackendPriority=wasapi\n"
          "[DAC Speakers (USB DAC C)]\nbackendPriority=wasapi\n[Logging]\nlogFile=" +
          (dir.path / "Quenrick" / "Quenrick.log").string() + "\n");
    EXPECT_TRUE(logged(c.line)) << log();
    const std::string ini = read_text(dir.path / "Quenrick" / "Quenrick.ini");
    const std::string device = c.device_after.empty() ? c.configured : c.device_after;
    EXPECT_NE(ini.find("\noutputDevice=" + device + "\n"), std::string::npos) << ini;
    if (c.device_after == "Speakers (2- USB DAC)") {
      // The profile went along with the name.
      EXPECT_NE(ini.find("[DAC Speakers (2- USB DAC)]\nbackendPriority=wasapi\nlatencyMs=20\n"), std::string::npos)
          << ini;
      EXPECT_EQ(ini.find("[DAC Speakers (USB DAC)]"), std::string::npos) << ini;
    }
    stop_renderer();
    fs::remove(dir.path / "Quenrick" / "Quenrick.log");
  }
}

}  // namespace
