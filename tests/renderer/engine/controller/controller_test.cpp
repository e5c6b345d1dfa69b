// The controller with the real stream reader, stream opening, decoder choice, decoder
// stage, FLAC decoder and sink. The test's render thread pulls 32-bit frames from the sink
// at unity gain (nothing is changed on that path), so what it collects is exactly what
// the engine put into Buffer2.
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/engine/controller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "renderer/audio/output/probe_cache.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/engine/engine_local.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "tests/renderer/audio/decoders/flac/flac_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"

namespace {

constexpr uint64_t kBuffer1Bytes = 8 << 20;
constexpr uint64_t kBuffer2Bytes = 32 << 20;
constexpr uint32_t kPeriodFrames = 4096;

std::mutex g_events_lock;
std::vector<uint32_t> g_events;
void on_event(uint32_t flags, void*) {
  std::lock_guard<std::mutex> lk(g_events_lock);
  g_events.push_back(flags);
}

// Stands in for a device's render thread.
class RenderThread {
 public:
  void start() {
    run_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int32_t> take() {
    std::lock_guard<std::mutex> lk(lock_);
    return std::move(frames_);
  }
  // A held device takes nothing (as if its buffer were full).
  void hold(bool on) {
    budget_ = -1;
    held_ = on;
  }
  // Takes `periods` more periods of audio, then holds: a track that is still playing
  // when the test looks, however late the test's thread runs on a busy machine.
  void hold_after(int periods) {
    budget_ = periods;
    held_ = false;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(kPeriodFrames * 8);
    while (run_) {
      if (held_ || budget_ == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      uint32_t taken;
      {
        // Kept under Buffer2's lock until collected, so that an empty Buffer2 (the end
        // of a track for the controller) means everything taken has been collected.
        std::lock_guard<std::mutex> lk(g_buffer2.lock);
        g_sink.stamp_frames_played = g_sink.frames_played;
        g_sink.stamp_frame_count = 0;
        g_sink.stamp_tick = static_cast<uint32_t>(tick_ms());
        uint8_t changed = 0;
        taken = sink_pull(buf.data(), kPeriodFrames, 4, &changed);
        std::lock_guard<std::mutex> collect(lock_);
        auto s = reinterpret_cast<const int32_t*>(buf.data());
        frames_.insert(frames_.end(), s, s + 2 * taken);
      }
      if (taken && budget_ > 0) --budget_;
      // Faster than real time, but slow enough that the decoder is sometimes ahead.
      std::this_thread::sleep_for(std::chrono::microseconds(taken ? 300 : 1000));
    }
  }
  std::atomic<bool> run_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> budget_{-1};  // periods left before holding; -1 without end
  std::thread thread_;
  std::mutex lock_;
  std::vector<int32_t> frames_;
};

class Controller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir;
    engine_log_configure(getenv("CONTROLLER_TEST_LOG") ? 1 : -1);
    ASSERT_TRUE(net_init(engine_log_internal_level(), kBuffer1Bytes));
    std::memset(static_cast<void*>(&g_sink), 0, sizeof g_sink);
    ring_create(&g_buffer2, kBuffer2Bytes);
    g_sink.output_state = OUTPUT_IDLE;
    g_sink.left_gain = g_sink.right_gain = kUnityGain;
    g_sink.current_rate = g_sink.next_rate = 44100;
    sink_set_device_ready(true);
    controller_init(on_event, nullptr);
    dec_init(engine_log_internal_level(), kDecoderModules);
    dec_enable_resampling();
    ASSERT_TRUE(controller_start());
    render.start();
  }
  static void TearDownTestSuite() {
    render.stop();
    controller_stop();
    controller_reset();
    dec_shutdown();
    net_shutdown();
    delete dir;
  }
  void SetUp() override {
    engine_local_stop();
    set_rates({44100, 48000, 88200, 96000, 176400, 192000});
    render.take();
    std::lock_guard<std::mutex> lk(g_events_lock);
    g_events.clear();
  }

  static void set_rates(std::initializer_list<uint32_t> rates) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
    int i = 0;
    for (uint32_t r : rates) g_sink.supported_rates[i++] = r;
  }

  static std::string url(const std::string& path) { return "file://" + path; }

  static EngineStatus status() {
    EngineStatus st;
    engine_local_status(st);
    return st;
  }

  // Play leaves the engine buffering, so the next stopped state is the end of playback.
  static bool wait_until_stopped(int seconds = 20) {
    return testsupport::eventually([] { return status().state == kStateStopped; }, seconds * 1000, 2);
  }

  template <typename F>
  static bool wait_for(F done, int seconds = 10) {
    return testsupport::eventually(
        [&] {
          std::lock_guard<std::mutex> lk(engine_lock());
          return done();
        },
        seconds * 1000, 1);
  }

  static uint32_t all_events() {
    std::lock_guard<std::mutex> lk(g_events_lock);
    uint32_t f = 0;
    for (uint32_t e : g_events) f |= e;
    return f;
  }

  static testsupport::TempDir* dir;
  static RenderThread render;
};
testsupport::TempDir* Controller::dir = nullptr;
RenderThread Controller::render;

TEST_F(Controller, PlaysALocalFlacFileSampleForSample) {
  struct Case {
    const char* name;
    int rate, bits;
  };
  const Case cases[] = {{"p16_44", 44100, 16}, {"p24_96", 96000, 24}, {"p24_192", 192000, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = flacfixtures::make_flac(dir->path.string(), c.name, c.rate, c.bits, 2, 1.5);
    std::vector<int32_t> want = flacfixtures::reference_frames(path, c.bits, 2);
    render.take();
    engine_local_set_uri(url(path), "audio/flac", 0);
    EXPECT_EQ(status().state, kStateStopped);  // a new track while stopped waits for play
    render.hold_after(1);  // the track plays on only once its playing status was read
    ASSERT_EQ(engine_local_play(), 0);
    ASSERT_TRUE(wait_for([] { return g_ctl.state == kStatePlaying; }));
    EngineStatus st = status();
    EXPECT_EQ(std::string(st.codec), "FLAC");
    EXPECT_EQ(st.rate, c.rate);
    EXPECT_EQ(st.sourceBits, c.bits);
    render.hold(false);
    ASSERT_TRUE(wait_until_stopped());
    std::vector<int32_t> got = render.take();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(status().failed, 0);
    // Once decoded, the duration comes from the stream itself.
    EXPECT_EQ(status().duration, static_cast<int32_t>(want.size() / 2 * 1000 / c.rate));
    EXPECT_TRUE(all_events() & kEventStateChanged);
  }
}

// WAV and AIFF name their length in the data chunk's size: the status reports it while
// the track plays, not 0, whatever request 1 said.
TEST_F(Controller, PcmDurationComesFromTheDataChunk) {
  struct Case {
    const char* name;
    const char* type;
    int rate, bits;
    double seconds;
  };
  const Case cases[] = {{"d.wav", "audio/wav", 44100, 16, 3.0}, {"d.aiff", "audio/x-aiff", 96000, 24, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->file(c.name);
    ASSERT_TRUE(flacfixtures::run("sox -n -r " + std::to_string(c.rate) + " -b " + std::to_string(c.bits) +
                                  " -c 2 " + path + " synth " + std::to_string(c.seconds) + " sine 440"));
    render.take();
    engine_local_set_uri(url(path), c.type, 12345);
    ASSERT_EQ(engine_local_play(), 0);
    int32_t playing_duration = -1;
    ASSERT_TRUE(wait_for([&] {
      if (g_ctl.state == kStatePlaying && g_ctl.current_decoded) playing_duration = 0;
      return playing_duration == 0;
    }));
    playing_duration = status().duration;
    EXPECT_EQ(playing_duration, static_cast<int32_t>(c.seconds * 1000));
    ASSERT_TRUE(wait_until_stopped());
    EXPECT_EQ(status().failed, 0);
    render.take();
  }
}

// A stream URL's query often carries an access token: the engine's own lines show it as
// "?..." as the renderer's do.
TEST_F(Controller, LogLinesHideTheQueryOfAStreamUrl) {
  char path[] = "/tmp/controller_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  engine_log_configure(1);
  // Nothing listens on port 1 of loopback: the open fails at once.
  engine_local_set_uri("http://127.0.0.1:1/t.flac?token=s3cr3t&sig=1", "audio/flac", 0);
  const bool played = engine_local_play() == 0;
  const bool stopped = wait_until_stopped();
  const int32_t failed = status().failed;
  engine_log_configure(getenv("CONTROLLER_TEST_LOG") ? 1 : -1);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  const std::string log = flacfixtures::read_file(path);
  unlink(path);
  ASSERT_TRUE(played);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_NE(log.find("opening http://127.0.0.1:1/t.flac?...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("(http://127.0.0.1:1/t.flac?...)"), std::string::npos) << log;
}

TEST_F(Controller, QueuedNextTrackFollowsWithoutAGap) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "g1", 44100, 16, 2, 1.2);
  std::string b = flacfixtures::make_flac(dir->path.string(), "g2", 44100, 16, 2, 0.8);
  std::vector<int32_t> want = flacfixtures::reference_frames(a, 16, 2);
  std::vector<int32_t> wb = flacfixtures::reference_frames(b, 16, 2);
  want.insert(want.end(), wb.begin(), wb.end());
  engine_local_set_uri(url(a), "audio/flac", 0);
  engine_local_set_next(url(b), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  std::vector<int32_t> got = render.take();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(all_events() & kEventAdvanced);
  char uri[4096];
  engine_local_current_uri(uri, sizeof uri);
  EXPECT_EQ(std::string(uri), url(b));
  EXPECT_EQ(status().nextQueued, 0);
  EXPECT_EQ(status().failed, 0);
}

TEST_F(Controller, ResamplesForADeviceThatOnlyPlays48k) {
  std::string path = dir->file("r44.flac");
  ASSERT_TRUE(flacfixtures::run("sox -n -r 44100 -b 24 -c 2 " + dir->file("r44.wav") +
                                " synth 1.0 sine 1000 gain -3 && flac -s -f -o " + path + " " + dir->file("r44.wav")));
  size_t frames = flacfixtures::reference_frames(path, 24, 2).size() / 2;
  set_rates({48000});
  engine_local_set_uri(url(path), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  std::vector<int32_t> got = render.take();
  EXPECT_EQ(got.size() / 2, static_cast<size_t>(std::llround(frames * 48000.0 / 44100.0)));
}

TEST_F(Controller, BadStreamsFailTheTrackOrDropTheQueuedOne) {
  std::string good = flacfixtures::make_flac(dir->path.string(), "ok", 44100, 16, 2, 0.6);
  std::string junk = dir->file("junk.flac");
  flacfixtures::write_file(junk, std::string(100000, '\x33'));
  std::string truncated = dir->file("cut.flac");
  std::string bytes = flacfixtures::read_file(good);
  flacfixtures::write_file(truncated, bytes.substr(0, bytes.size() / 2));

  // Labelled FLAC, holding nothing of it: the track fails, nothing is played.
  engine_local_set_uri(url(junk), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_EQ(status().failed, 1);
  EXPECT_TRUE(render.take().empty());

  // A missing file fails with "unable to open"; play clears the failure and tries again.
  engine_local_set_uri(url(dir->file("absent.flac")), "audio/flac", 0);
  EXPECT_EQ(status().failed, 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_EQ(status().failed, 1);

  // A truncated file plays what it holds and ends normally.
  engine_local_set_uri(url(truncated), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_EQ(status().failed, 0);
  size_t played = render.take().size();
  EXPECT_GT(played, 0u);
  EXPECT_LT(played, flacfixtures::reference_frames(good, 16, 2).size());

  // A queued track that cannot be opened is dropped; the current one plays to its end.
  // The device holds the current track until then: a track that ended before its
  // queued one was tried would make that one the current track, which then fails.
  std::vector<int32_t> want = flacfixtures::reference_frames(good, 16, 2);
  engine_local_set_uri(url(good), "audio/flac", 0);
  engine_local_set_next(url(dir->file("missing-next.flac")), "audio/flac", 0);
  render.hold_after(1);
  ASSERT_EQ(engine_local_play(), 0);
  EXPECT_TRUE(wait_for([] { return !g_ctl.next.in_use; }));
  render.hold(false);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_EQ(status().failed, 0);
  EXPECT_EQ(status().nextQueued, 0);
  EXPECT_TRUE(render.take() == want);
  EXPECT_FALSE(all_events() & kEventAdvanced);
}

TEST_F(Controller, RequestsAnswerAsTheStateAllows) {
  std::string path = flacfixtures::make_flac(dir->path.string(), "req", 44100, 16, 2, 4.0);
  EXPECT_EQ(engine_local_pause(), -1);  // stopped
  engine_local_set_uri("", "", 0);
  EXPECT_EQ(engine_local_play(), -1);   // nothing loaded
  EXPECT_EQ(engine_local_next(), 0);    // nothing queued
  engine_local_set_uri(url(path), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status().state != kStatePlaying && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(status().state, kStatePlaying);
  EXPECT_EQ(engine_local_pause(), 0);
  EXPECT_EQ(status().state, kStatePaused);
  uint32_t frozen = static_cast<uint32_t>(status().position);
  // Standing still can only be watched for: a pause that left the output running moves
  // the position within a few of its periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(static_cast<uint32_t>(status().position), frozen);
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(status().state, kStatePlaying);
  engine_local_set_volume(150);
  EXPECT_EQ(status().volume, 100);
  engine_local_set_volume(-4);
  EXPECT_EQ(status().volume, 0);
  engine_local_set_volume(100);
  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(status().state, kStateStopped);
  EXPECT_EQ(status().position, 0);
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    EXPECT_EQ(g_sink.output_state, OUTPUT_IDLE);
  }
}

TEST_F(Controller, FirstBytesWaitCountsFromTheHeaderOnTheWrappingTick) {
  // The header may be accepted after the pass took its tick; that is no time-out. Only
  // 15 s without data is, also across the wrap of the 32-bit tick.
  struct Case {
    uint32_t tick;
    int32_t header_offset;  // header accepted at tick + offset
    bool gives_up;
  };
  const Case cases[] = {{1000, 3, false}, {1000, -15000, false}, {1000, -15001, true}, {5, -20, false},
                        {0xFFFFFFF0u, 0x20, false}, {10, -15001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tick << " " << c.header_offset);
    ring_reset(&g_buffer1);
    std::lock_guard<std::mutex> lk(engine_lock());
    fill_slot(g_ctl.current, "file:///nowhere.flac", "", 0);
    g_ctl.failed = false;
    g_connection.slot = kConnCurrent;
    g_connection.phase = kPhaseHeaderAccepted;
    g_connection.format_known = false;
    g_connection.phase_tick = c.tick + static_cast<uint32_t>(c.header_offset);
    align_flac_stream(c.tick, READER_BODY);
    EXPECT_EQ(g_ctl.failed, c.gives_up);
    reset_pipeline();
    g_ctl.failed = false;
    g_ctl.pending_events = 0;
    g_reader.wake_at = 0;
  }
}

TEST_F(Controller, NextQueuedAfterTheCurrentIsDecodedStillJoinsGaplessly) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "late1", 44100, 16, 2, 2.0);
  std::string b = flacfixtures::make_flac(dir->path.string(), "late2", 44100, 16, 2, 0.5);
  std::vector<int32_t> want = flacfixtures::reference_frames(a, 16, 2);
  std::vector<int32_t> wb = flacfixtures::reference_frames(b, 16, 2);
  want.insert(want.end(), wb.begin(), wb.end());
  engine_local_set_uri(url(a), "audio/flac", 0);
  render.hold_after(1);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_for([] { return g_ctl.state == kStatePlaying; }));
  ASSERT_TRUE(wait_for([] { return g_ctl.current_decoded; }));
  engine_local_set_next(url(b), "audio/flac", 0);
  render.hold(false);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_TRUE(render.take() == want);
  EXPECT_TRUE(all_events() & kEventAdvanced);
}

TEST_F(Controller, ReplacingAPrefetchedNextDropsWhatWasDecodedOfIt) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "rep1", 44100, 16, 2, 2.0);
  std::string b = flacfixtures::make_flac(dir->path.string(), "rep2", 44100, 16, 2, 0.7);
  std::string c = flacfixtures::make_flac(dir->path.string(), "rep3", 44100, 16, 2, 0.4);
  std::vector<int32_t> want = flacfixtures::reference_frames(a, 16, 2);
  std::vector<int32_t> wc = flacfixtures::reference_frames(c, 16, 2);
  want.insert(want.end(), wc.begin(), wc.end());
  engine_local_set_uri(url(a), "audio/flac", 0);
  engine_local_set_next(url(b), "audio/flac", 0);
  render.hold_after(1);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_for([] { return g_ctl.state == kStatePlaying; }));
  // B is decoded behind A in Buffer2 while the device takes nothing.
  ASSERT_TRUE(wait_for([] { return g_ctl.next_decoded; }));
  engine_local_set_next(url(c), "audio/flac", 0);
  render.hold(false);
  ASSERT_TRUE(wait_until_stopped());
  std::vector<int32_t> got = render.take();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  char uri[4096];
  engine_local_current_uri(uri, sizeof uri);
  EXPECT_EQ(std::string(uri), url(c));
}

TEST_F(Controller, UnpluggedDacFailsTheTrack) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "unplug", 44100, 16, 2, 3.0);
  engine_local_set_uri(url(a), "audio/flac", 0);
  render.hold_after(1);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_for([] { return g_ctl.state == kStatePlaying; }));
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.device_lost = true;
  }
  engine_wake();
  EXPECT_TRUE(wait_for([] { return g_ctl.state == kStateStopped; }));
  EXPECT_EQ(status().failed, 1);
  render.hold(false);
}

TEST_F(Controller, OutputSwitchesOffAfterTheIdleTimeOut) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "idle", 44100, 16, 2, 0.3);
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.idle_timeout_ms = 80;
  }
  engine_local_set_uri(url(a), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  int32_t right_after;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    right_after = g_sink.output_state;
  }
  EXPECT_EQ(right_after, OUTPUT_IDLE);
  // Nothing wakes the controller meanwhile: its own time-out does.
  auto output_state = [] {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return g_sink.output_state;
  };
  for (int i = 0; i < 5000 && output_state() != OUTPUT_OFF; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    EXPECT_EQ(g_sink.output_state, OUTPUT_OFF);
    g_sink.idle_timeout_ms = 0;
  }
  // Playing again brings the output back through the pre-roll.
  render.take();
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_EQ(render.take(), flacfixtures::reference_frames(a, 16, 2));
}

// One HTTP exchange on 127.0.0.1: answers with the body and a Content-Length that
// promises `missing` bytes more than it sends, then closes.
class ShortBodyServer {
 public:
  ShortBodyServer(std::string body, size_t missing) : body_(std::move(body)), missing_(missing) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char req[4096];
      ssize_t got = recv(c, req, sizeof req, 0);
      (void)got;
      std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " +
                         std::to_string(body_.size() + missing_) + "\r\n\r\n";
      std::string all = head + body_;
      for (size_t off = 0; off < all.size();) {
        ssize_t n = send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    });
  }
  ~ShortBodyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cut.flac"; }

 private:
  std::string body_;
  size_t missing_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Controller, AStreamShorterThanAnnouncedPlaysWhatCameThenFails) {
  std::string a = flacfixtures::make_flac(dir->path.string(), "short", 44100, 16, 2, 0.8);
  std::string b = flacfixtures::make_flac(dir->path.string(), "after", 44100, 16, 2, 0.3);
  ShortBodyServer server(flacfixtures::read_file(a), 5000);
  engine_local_set_uri(server.url(), "", 0);
  engine_local_set_next(url(b), "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(wait_until_stopped());
  EXPECT_TRUE(render.take() == flacfixtures::reference_frames(a, 16, 2));
  EngineStatus st = status();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.nextQueued, 1);  // not played on, as after any failure of the current track
  EXPECT_FALSE(all_events() & kEventAdvanced);
}

}  // namespace
