// The engine client against the real engine process: requests, the status it reports,
// the respawn after the engine is killed, and engines that never get going.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "engine_test_support.h"
#include "renderer/engine/engine_client.h"

namespace {

std::atomic<int> g_events{0};
std::atomic<uint32_t> g_last_flags{0};

void on_event(uint32_t flags, void*) {
  g_last_flags = flags;
  ++g_events;
}

// The respawn's clock, moved by the test: each back-off sleep is noted and lasts until the
// test has moved the time past its end.
class TestClock {
 public:
  RespawnClock respawn_clock(const std::shared_ptr<TestClock>& self) {
    RespawnClock c;
    c.now_ns = [self] {
      std::lock_guard<std::mutex> lk(self->m_);
      return self->now_;
    };
    c.sleep_ms = [self](int ms) {
      std::unique_lock<std::mutex> lk(self->m_);
      self->sleeps_.push_back(ms);
      const int64_t end = self->now_ + int64_t(ms) * 1'000'000;
      self->cv_.notify_all();
      // Bounded, so that a back-off the test never expected cannot hang it.
      self->cv_.wait_for(lk, std::chrono::seconds(20), [&] { return self->released_ || self->now_ >= end; });
    };
    return c;
  }
  void advance_ms(int64_t ms) {
    std::lock_guard<std::mutex> lk(m_);
    now_ += ms * 1'000'000;
    cv_.notify_all();
  }
  // Ends every back-off, now and from now on.
  void release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until the back-off has asked for `count` sleeps in all.
  bool wait_for_sleeps(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return sleeps_.size() >= count; });
  }
  std::vector<int> sleeps() {
    std::lock_guard<std::mutex> lk(m_);
    return sleeps_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t now_ = 1'000'000'000'000;
  bool released_ = false;
  std::vector<int> sleeps_;
};

class EngineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    root_ = make_data_root();
    ASSERT_FALSE(root_.empty());
    engine_client_set_program(kQuenrick);
    engine_client_set_limits(0, 0);
    // No engine runs between tests: these only reset what the client keeps.
    engine_set_current("", "", 0);
    engine_set_volume(100);
    engine_set_mute(0);
    g_events = 0;
    g_last_flags = 0;
    clock_ = std::make_shared<TestClock>();
    engine_client_set_respawn_clock(clock_->respawn_clock(clock_));
  }
  void TearDown() override {
    clock_->release();
    stop_engine();
    engine_client_set_respawn_clock(default_respawn_clock());
    remove_data_root(root_);
  }

  // Kills the running engine and lets its respawn run once the back-off has asked for its
  // sleep; the delay asked for, or -1 when none was.
  int kill_and_respawn() {
    const int pid = engine_process_id();
    const size_t before = clock_->sleeps().size();
    if (pid <= 0 || kill(pid, SIGKILL) != 0 || !clock_->wait_for_sleeps(before + 1)) return -1;
    const int delay = clock_->sleeps().back();
    EXPECT_EQ(-1, engine_process_id()) << "an engine runs during the back-off";
    clock_->advance_ms(delay);
    EXPECT_TRUE(wait_until([&] { int p = engine_process_id(); return p > 0 && p != pid; }, 10000));
    return delay;
  }

  // A shell script standing in for the engine; it notes its process id in a file.
  std::string fake_engine(const std::string& body) {
    std::string path = root_ + "/fake-engine.sh";
    std::ofstream(path) << "#!/bin/sh\necho $$ >> " << root_ << "/pids\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<int> fake_pids() {
    std::vector<int> pids;
    std::ifstream in(root_ + "/pids");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  std::string current_uri(size_t size = 4096) {
    std::vector<char> buf(size, '#');
    engine_current_uri(buf.data(), buf.size());
    return buf.data();
  }

  std::string root_;
  std::shared_ptr<TestClock> clock_;
};

TEST_F(EngineClient, RequestsFailAtOnceWithoutAnEngine) {
  EXPECT_EQ(-1, engine_play());
  EXPECT_EQ(-1, engine_pause());
  EXPECT_EQ(0, engine_stop());
  EXPECT_EQ(0, engine_next());
  EXPECT_EQ(-2, engine_seek(1000));
  EXPECT_FALSE(engine_device_ready());

  // The cache still follows what was asked; the fallback status shows it.
  engine_set_volume(150);
  engine_set_mute(3);
  engine_set_current("http://host/a.flac", nullptr, 0);
  engine_set_next("http://host/b.flac", "audio/flac", 0);
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(kStateStopped, st.state);
  EXPECT_EQ(0, st.failed);
  EXPECT_EQ(100, st.volume);
  EXPECT_EQ(1, st.mute);
  EXPECT_EQ(1, st.nextQueued);
  engine_set_volume(-5);
  engine_status(st);
  EXPECT_EQ(0, st.volume);

  EXPECT_EQ("http://host/a.flac", current_uri());
  EXPECT_EQ("", current_uri(1));   // only the terminator fits
  EXPECT_EQ("http:", current_uri(6));
}

TEST_F(EngineClient, KilledEngineIsStartedAgainWithItsState) {
  Config cfg;
  cfg.startVolume = 30;
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  int first = engine_process_id();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(engine_start_report().started);

  engine_set_volume(40);
  engine_set_mute(1);
  engine_set_current("http://host/one.flac", "audio/flac", 61000);
  engine_set_next("http://host/two.flac", "", 0);
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(40, st.volume);
  EXPECT_EQ(1, st.mute);
  EXPECT_EQ(1, st.nextQueued);
  EXPECT_EQ(61000, st.duration);
  EXPECT_EQ("http://host/one.flac", current_uri());
  EXPECT_EQ(-1, engine_play());  // no device

  // A run of a minute: the back-off starts from its shortest delay.
  clock_->advance_ms(60000);
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(wait_until([] { return g_events > 0; }, 3000));
  EXPECT_EQ(kEventStateChanged, g_last_flags.load());
  engine_status(st);  // while it is gone: the client's own record
  EXPECT_EQ(kStateStopped, st.state);
  EXPECT_EQ(1, st.failed);
  EXPECT_EQ(40, st.volume);
  EXPECT_EQ(1, st.mute);
  EXPECT_EQ(1, st.nextQueued);
  EXPECT_EQ(-2, engine_seek(0));

  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  EXPECT_EQ(std::vector<int>{500}, clock_->sleeps());
  EXPECT_EQ(-1, engine_process_id());
  clock_->advance_ms(500);
  ASSERT_TRUE(wait_until([&] { int p = engine_process_id(); return p > 0 && p != first; }, 10000));
  ASSERT_TRUE(wait_until([] { return g_events >= 2; }, 3000));

  // The new engine was told volume, mute, current and next track, and stays stopped.
  invalidate_engine_status();
  engine_status(st);
  EXPECT_EQ(kStateStopped, st.state);
  EXPECT_EQ(0, st.failed);
  EXPECT_EQ(40, st.volume);
  EXPECT_EQ(1, st.mute);
  EXPECT_EQ(1, st.nextQueued);
  EXPECT_EQ("http://host/one.flac", current_uri());
  EXPECT_FALSE(process_alive(first));

  // A stop ends the engine for good: no respawn follows the quit.
  int second = engine_process_id();
  const int events = g_events;
  bool action_ran = false;
  stop_engine([&] { action_ran = true; });
  EXPECT_TRUE(action_ran);
  EXPECT_FALSE(process_alive(second));
  EXPECT_EQ(-1, engine_process_id());
  EXPECT_EQ(-1, engine_play());
  // Nothing took the quit for a crash: the next start finds no back-off asked for, and no
  // event was sent.
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  EXPECT_EQ(events, g_events.load());
  EXPECT_EQ(1u, clock_->sleeps().size());
}

// Each end within a minute of its engine's start waits longer before the next start, up
// to 30 s; an engine that ran a whole minute starts the count again.
TEST_F(EngineClient, RespawnBackOffGrowsWithQuickEndsAndStartsOverAfterAMinute) {
  ASSERT_TRUE(start_engine(Config{}, on_event, nullptr));
  struct {
    int64_t ran_ms;
    int delay;
  } steps[] = {{60000, 500}, {0, 2000}, {59999, 5000}, {0, 15000}, {0, 30000}, {0, 30000}, {60000, 500}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("end " + std::to_string(i + 1) + " after " + std::to_string(steps[i].ran_ms) + " ms");
    clock_->advance_ms(steps[i].ran_ms);
    ASSERT_EQ(steps[i].delay, kill_and_respawn());
  }
}

// A Play right after a crash checks the device first: that check waits for the engine
// being started again instead of refusing with "Need to setup DAC".
TEST_F(EngineClient, DeviceCheckRightAfterACrashWaitsForTheNewEngine) {
  ASSERT_TRUE(start_engine(Config{}, on_event, nullptr));
  const int first = engine_process_id();
  ASSERT_GT(first, 0);
  ASSERT_EQ(0, kill(first, SIGKILL));
  ASSERT_TRUE(wait_until([] { return g_events > 0; }, 3000));  // its end is noticed
  // The back-off is over and the new engine is being started as the check comes.
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  clock_->advance_ms(clock_->sleeps()[0]);
  engine_device_ready();
  const int second = engine_process_id();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(EngineClient, RestartReadsTheIniAndKeepsTheState) {
  write_engine_ini(root_, "outputDevice=Test DAC\n");
  Config cfg;
  cfg.iniPath = root_ + "/Quenrick/Quenrick.ini";
  cfg.outputDevice = "";
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  int first = engine_process_id();
  engine_set_volume(25);
  g_events = 0;
  ASSERT_TRUE(restart_engine());
  EXPECT_EQ("Test DAC", engine_device_name());
  int second = engine_process_id();
  EXPECT_NE(first, second);
  EXPECT_FALSE(process_alive(first));
  EXPECT_EQ(1, g_events.load());
  EXPECT_EQ(kEventStateChanged, g_last_flags.load());
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(25, st.volume);
  EXPECT_EQ(0, st.failed);
}

TEST_F(EngineClient, EngineThatNeverSaysReadyIsEndedAndStartedAgain) {
  engine_client_set_program(fake_engine("exec sleep 30"));
  engine_client_set_limits(300, 0);
  Config cfg;
  EXPECT_FALSE(start_engine(cfg, on_event, nullptr));
  ASSERT_EQ(1u, fake_pids().size());
  int silent = fake_pids()[0];
  // Ended at the deadline; its end counts as an unexpected one.
  EXPECT_TRUE(wait_until([&] { return !process_alive(silent); }, 2000));
  ASSERT_TRUE(wait_until([] { return g_events > 0; }, 2000));
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(1, st.failed);
  ASSERT_TRUE(clock_->wait_for_sleeps(1)) << "no respawn";
  clock_->advance_ms(clock_->sleeps()[0]);
  EXPECT_TRUE(wait_until([&] { return fake_pids().size() >= 2; }, 5000)) << "no second start";
}

// The engine's standard error, line by line into our log; and an event that moves the
// queued track to current. The stand-in answers no request: it reads the bytes of those
// this test sends (volume 9, mute 9, two tracks 18 each; later status, URI, quit 5 each).
TEST_F(EngineClient, EngineLogLinesAndTheQueuedTrackMovingOn) {
  engine_client_set_program(fake_engine(
      "printf '\\034\\000\\000\\000\\146'; head -c 28 /dev/zero\n"
      "printf 'first line\\r\\nsecond line\\npartial' >&2\n"
      "head -c 54 > /dev/null\n"
      "printf '\\004\\000\\000\\000\\145\\002\\000\\000\\000'\n"
      "head -c 15 > /dev/null"));
  engine_client_set_limits(0, 200);
  char path[] = "/tmp/engine_client_log_XXXXXX";
  int log_fd = mkstemp(path);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(log_fd, 2);

  Config cfg;
  EXPECT_TRUE(start_engine(cfg, on_event, nullptr));
  engine_set_current("a", "", 0);
  engine_set_next("b", "", 0);
  EXPECT_TRUE(wait_until([] { return g_last_flags == kEventAdvanced; }, 3000));
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(0, st.nextQueued);
  EXPECT_EQ("b", current_uri());
  stop_engine();

  std::string log;
  wait_until([&] {
    std::ifstream in(path);
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("partial") != std::string::npos;
  }, 3000);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(log_fd);
  unlink(path);
  EXPECT_NE(std::string::npos, log.find("first line\nsecond line\n")) << log;
  EXPECT_NE(std::string::npos, log.find("\npartial\n")) << log;
  EXPECT_NE(std::string::npos, log.find("[WARN] [engine] the audio engine did not answer request 8\n")) << log;
}

// A playing engine's status is read once; until something changes, the cached record's
// position moves on with the clock and stops at the duration. The stand-in answers the
// volume and mute requests and one status request (playing at 2900 of 3000 ms).
TEST_F(EngineClient, CachedStatusOfAPlayingTrackMovesOn) {
  const std::string reply0 = "printf '\\004\\000\\000\\000\\144\\000\\000\\000\\000'\n";
  engine_client_set_program(fake_engine(
      "printf '\\034\\000\\000\\000\\146'; head -c 28 /dev/zero\n"
      "head -c 9 > /dev/null\n" + reply0 + "head -c 9 > /dev/null\n" + reply0 +
      "head -c 5 > /dev/null\n"
      "printf '\\114\\000\\000\\000\\144'; head -c 4 /dev/zero\n"
      "printf '\\002\\000\\000\\000'; head -c 4 /dev/zero\n"
      "printf '\\124\\013\\000\\000\\270\\013\\000\\000'; head -c 56 /dev/zero\n"
      "head -c 5 > /dev/null"));
  engine_client_set_limits(0, 1000);
  Config cfg;
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  EngineStatus st;
  engine_status(st);  // asks the engine
  EXPECT_EQ(kStatePlaying, st.state);
  EXPECT_EQ(2900, st.position);
  // From the cache from here on; never past the duration on the way.
  auto cached_until = [&](int64_t at_least) {
    return wait_until([&] {
      engine_status(st);
      EXPECT_LE(st.position, 3000);
      return st.position >= at_least;
    }, 10000);
  };
  EXPECT_TRUE(cached_until(2901)) << "the position stood still at " << st.position;
  EXPECT_TRUE(cached_until(3000));
  EXPECT_EQ(3000, st.position);
  EXPECT_EQ(3000, st.duration);
}

// A playing track whose length the engine did not know yet is asked for again, not kept
// at 0 until the next event.
TEST_F(EngineClient, APlayingTrackWithoutItsLengthIsAskedForAgain) {
  const std::string reply0 = "printf '\\004\\000\\000\\000\\144\\000\\000\\000\\000'\n";
  const std::string status_head = "head -c 5 > /dev/null\n"
                                  "printf '\\114\\000\\000\\000\\144'; head -c 4 /dev/zero\n"
                                  "printf '\\002\\000\\000\\000'; head -c 4 /dev/zero\n";
  engine_client_set_program(fake_engine(
      "printf '\\034\\000\\000\\000\\146'; head -c 28 /dev/zero\n"
      "head -c 9 > /dev/null\n" + reply0 + "head -c 9 > /dev/null\n" + reply0 +
      status_head + "printf '\\144\\000\\000\\000\\000\\000\\000\\000'; head -c 56 /dev/zero\n" +
      status_head + "printf '\\310\\000\\000\\000\\270\\013\\000\\000'; head -c 56 /dev/zero\n"
      "head -c 5 > /dev/null"));
  engine_client_set_limits(0, 1000);
  Config cfg;
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  EngineStatus st;
  engine_status(st);
  EXPECT_EQ(kStatePlaying, st.state);
  EXPECT_EQ(0, st.duration);
  engine_status(st);
  EXPECT_EQ(3000, st.duration);
  EXPECT_EQ(200, st.position);
}

// After ready, a frame of an unknown type (ignored), then a length above the limit: the
// engine counts as ended, its process is ended and a new one started. The second start
// only reads the volume, mute and quit requests (9 + 9 + 5 bytes).
TEST_F(EngineClient, OversizedFrameFromTheEngineEndsIt) {
  engine_client_set_program(fake_engine(
      "printf '\\034\\000\\000\\000\\146'; head -c 28 /dev/zero\n"
      "if [ \"$(wc -l < " + root_ + "/pids)\" -ge 2 ]; then head -c 23 > /dev/null; exit 0; fi\n"
      "printf '\\001\\000\\000\\000\\115x'\n"
      "printf '\\001\\000\\020\\000\\144'\n"
      "exec sleep 30"));
  engine_client_set_limits(0, 200);
  restart_engine();  // also clears the count of quick restarts: the next delay is 2000 ms
  ASSERT_TRUE(wait_until([&] { return !fake_pids().empty(); }, 2000));
  int broken = fake_pids()[0];
  EXPECT_TRUE(wait_until([&] { return !process_alive(broken); }, 2000));
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  EXPECT_EQ(std::vector<int>{2000}, clock_->sleeps());
  clock_->advance_ms(2000);
  EXPECT_TRUE(wait_until([&] { return fake_pids().size() >= 2; }, 4000));
  EXPECT_TRUE(wait_until([] { return engine_process_id() > 0; }, 2000));
}

TEST_F(EngineClient, StartFailureIsReportedAndNotRetried) {
  struct { const char* name; const char* frame; const char* reason; } cases[] = {
      // Frame 103: 28 bytes of start information, then the reason "boom".
      {"with a reason", "\\044\\000\\000\\000\\147" "\\000\\004\\000\\000" "\\000\\000\\000\\000"
                        "\\000\\000\\000\\000" "\\000\\000\\000\\000" "\\000\\000\\000\\000"
                        "\\000\\000\\000\\000" "\\003\\000\\000\\000" "\\004\\000\\000\\000boom",
       "boom"},
      // A short record and no reason: not valid, and the generic text.
      {"short and silent", "\\004\\000\\000\\000\\147\\000\\010\\000\\000",
       "The audio engine could not start - see the log."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((root_ + "/pids").c_str());
    engine_client_set_program(fake_engine(std::string("printf '") + c.frame + "'; exit 1"));
    Config cfg;
    EXPECT_FALSE(start_engine(cfg, on_event, nullptr));
    EngineStartReport r = engine_start_report();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(c.reason, r.reason);
    if (std::string(c.reason) == "boom") {
      EXPECT_TRUE(r.valid);
      EXPECT_EQ(1024u, r.installedMb);
      EXPECT_TRUE(r.sizesReduced);
      EXPECT_TRUE(r.minimumTooLarge);
    } else {
      EXPECT_FALSE(r.valid);
    }
    stop_engine();
  }
  // No respawn after a start failure: the next start finds no back-off asked for, and no
  // event was sent.
  engine_client_set_program(kQuenrick);
  ASSERT_TRUE(start_engine(Config{}, on_event, nullptr));
  EXPECT_EQ(1u, fake_pids().size());
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_EQ(0, g_events.load());
}

// An engine that gives no report at all is not left with the report of the one before.
TEST_F(EngineClient, AnEngineThatNeverReportsHasTheGenericReason) {
  Config cfg;
  ASSERT_TRUE(start_engine(cfg, on_event, nullptr));
  ASSERT_TRUE(engine_start_report().started);
  stop_engine();
  struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"missing program", root_ + "/no-such-engine"},
      {"ends without a word", fake_engine("exit 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_client_set_program(c.program);
    EXPECT_FALSE(start_engine(cfg, on_event, nullptr));
    const EngineStartReport r = engine_start_report();
    EXPECT_FALSE(r.started);
    EXPECT_EQ("The audio engine could not start - see the log.", r.reason);
    stop_engine();
  }
}

}  // namespace
