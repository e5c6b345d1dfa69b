// Seeks on the real controller, reader, decoders and sink, with local files: inside the
// decoded audio and by reopening the file at a byte offset. A held device keeps the
// track from playing until the seek has been made; what it collects afterwards is
// compared with the reference decode from the position the seek reports.
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/engine/seek.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/audio/output/probe_cache.h"
#include "renderer/engine/controller.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/engine/engine_local.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "tests/fixtures/dsd_fixture.h"
#include "tests/renderer/audio/decoders/flac/flac_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kBuffer1Bytes = 8 << 20;
constexpr uint64_t kBuffer2Bytes = 32 << 20;
constexpr uint64_t kHistoryBytes = 8 << 20;
constexpr uint32_t kPeriodFrames = 4096;
constexpr uint32_t kBufferedOnly = 0x80000000u;

// Pulls 32-bit frames from the sink unless held.
class Device {
 public:
  void start() {
    run_ = true;
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(kPeriodFrames * 8);
      while (run_) {
        if (held_) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          continue;
        }
        uint32_t taken = pull(buf.data());
        std::this_thread::sleep_for(std::chrono::microseconds(taken ? 300 : 1000));
      }
    });
  }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void hold(bool on) { held_ = on; }
  // One period, as the device's render thread would take it.
  uint32_t pull(uint8_t* buf) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.stamp_frames_played = g_sink.frames_played;
    g_sink.stamp_frame_count = 0;
    g_sink.stamp_tick = static_cast<uint32_t>(tick_ms());
    uint8_t changed = 0;
    uint32_t taken = sink_pull(buf, kPeriodFrames, 4, &changed);
    std::lock_guard<std::mutex> collect(lock_);
    auto s = reinterpret_cast<const int32_t*>(buf);
    frames_.insert(frames_.end(), s, s + 2 * taken);
    return taken;
  }
  std::vector<int32_t> take() {
    std::lock_guard<std::mutex> lk(lock_);
    return std::move(frames_);
  }

 private:
  std::atomic<bool> run_{false}, held_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int32_t> frames_;
};

testsupport::TempDir* g_dir = nullptr;
Device g_device;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<int32_t> s32_of(const std::string& path) {
  std::string out = path + ".s32";
  EXPECT_TRUE(run("ffmpeg -nostdin -y -v error -i " + path + " -ac 2 -f s32le " + out));
  std::string s = flacfixtures::read_file(out);
  std::vector<int32_t> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

class Seek : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new testsupport::TempDir;
    engine_log_configure(1);
    ASSERT_TRUE(net_init(engine_log_internal_level(), kBuffer1Bytes));
    std::memset(static_cast<void*>(&g_sink), 0, sizeof g_sink);
    ring_create(&g_buffer2, kBuffer2Bytes);
    ring_set_history(&g_buffer2, kHistoryBytes);
    g_sink.output_state = OUTPUT_IDLE;
    g_sink.left_gain = g_sink.right_gain = kUnityGain;
    g_sink.current_rate = g_sink.next_rate = 44100;
    sink_set_device_ready(true);
    controller_init(nullptr, nullptr);
    dec_init(engine_log_internal_level(), kDecoderModules);
    ASSERT_TRUE(controller_start());
    g_device.start();
  }
  static void TearDownTestSuite() {
    g_device.stop();
    controller_stop();
    controller_reset();
    dec_shutdown();
    net_shutdown();
    delete g_dir;
  }
  void SetUp() override {
    engine_local_stop();
    sink_set_dop_enabled(false);
    set_rates({44100, 48000, 96000, 176400});
    g_device.hold(false);
    g_device.take();
  }
  void TearDown() override { g_device.hold(false); }

  static void set_rates(std::initializer_list<uint32_t> rates) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
    int i = 0;
    for (uint32_t r : rates) g_sink.supported_rates[i++] = r;
  }

  static EngineStatus status() {
    EngineStatus st;
    engine_local_status(st);
    return st;
  }

  // Starts the track on a held device and waits until decoded audio is waiting in Buffer2.
  static void play_held(const std::string& path, const char* type, uint32_t duration_ms = 0) {
    g_device.hold(true);
    engine_local_set_uri("file://" + path, type, duration_ms);
    ASSERT_EQ(engine_local_play(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The controller starts the output on a step of its own, which a loaded machine can
      // run after the decoder has filled Buffer2: until then a pull takes nothing.
      bool output_started = false;
      {
        std::lock_guard<std::mutex> lk(g_buffer2.lock);
        output_started = g_sink.output_state != OUTPUT_OFF && g_sink.output_state != OUTPUT_IDLE;
        if (output_started && ring_readable(&g_buffer2) >= 16 * kPeriodFrames * 8) break;
      }
      {
        std::lock_guard<std::mutex> lk(engine_lock());
        if (output_started && g_ctl.current_decoded) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing decoded";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static std::vector<int32_t> release_and_collect() {
    g_device.hold(false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status().state != kStateStopped) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "playback did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return g_device.take();
  }
};

// The frame of `ref` where `got` begins, searched near `around`; -1 when none.
long find_start(const std::vector<int32_t>& got, const std::vector<int32_t>& ref, long around, long span) {
  if (got.size() < 64) return -1;
  for (long s = std::max(0L, around - span); s <= around + span && 2 * size_t(s) + 64 <= ref.size(); ++s)
    if (std::equal(got.begin(), got.begin() + 64, ref.begin() + 2 * s)) return s;
  return -1;
}

struct ReopenCase {
  const char* name;
  std::string path;
  const char* type;
  uint32_t duration_ms;
  uint32_t target;
  int want_code;
  uint32_t want_ms;     // the position reported after the seek
  long want_frame;      // the reference frame playback resumes at; -1: search near the target
  int sample_rate;
  uint32_t frame_step;  // FLAC: the resumed frame is a multiple of it
  bool dop;
};

TEST_F(Seek, ReopensAtTheByteOffsetEachFormatAllows) {
  const std::string dir = g_dir->path.string();
  std::string src = "-f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t)+0.01*random(0)|0.4*sin(660*2*PI*t)+0.01*random(1):s=44100:d=3\"";
  ASSERT_TRUE(run("ffmpeg -nostdin -y " + src + " -c:a pcm_s16le -metadata title=x " + dir + "/s16.wav"));
  ASSERT_TRUE(run("ffmpeg -nostdin -y " + src + " -ar 48000 -c:a pcm_s24be " + dir + "/s24.aiff"));
  ASSERT_TRUE(run("ffmpeg -nostdin -y " + src + " -c:a pcm_f32le " + dir + "/f32.wav"));
  ASSERT_TRUE(run("lame --quiet -b 128 " + dir + "/s16.wav " + dir + "/cbr.mp3"));
  ASSERT_TRUE(run("oggenc -Q -o " + dir + "/v.ogg " + dir + "/s16.wav"));
  std::string flac_table = flacfixtures::make_flac(dir, "table", 44100, 16, 2, 3, "-S 1s");
  std::string flac_bare = flacfixtures::make_flac(dir, "bare", 44100, 24, 2, 3, "--no-seektable");
  const uint64_t dsd_bytes = 2822400 / 8 * 2;  // 2 s of DSD64 per channel
  std::vector<dsdfixture::Channel> ch = {dsdfixture::sigma_delta_sine(1000, 0.5, 2822400, dsd_bytes),
                                         dsdfixture::sigma_delta_sine(3000, 0.25, 2822400, dsd_bytes)};
  flacfixtures::write_file(dir + "/t.dsf", dsdfixture::dsf_file(ch));
  flacfixtures::write_file(dir + "/t.dff", dsdfixture::dff_file(ch));

  const ReopenCase cases[] = {
      {"WAV 16-bit at 1000 ms", dir + "/s16.wav", "audio/wav", 0, 1000, 0, 1000, 44100, 44100, 0, false},
      {"AIFF 24-bit at 1234 ms", dir + "/s24.aiff", "audio/aiff", 0, 1234, 0, 1234, 59232, 48000, 0, false},
      {"float WAV at 2000 ms", dir + "/f32.wav", "audio/wav", 0, 2000, 0, 2000, 88200, 44100, 0, false},
      {"WAV beyond its end", dir + "/s16.wav", "audio/wav", 0, 3000, -3, 0, 0, 44100, 0, false},
      {"FLAC with a seek table", flac_table, "audio/flac", 0, 1500, 0, 1500, -1, 44100, 4096, false},
      {"FLAC without one", flac_bare, "audio/flac", 0, 2100, 0, 2100, -1, 44100, 4096, false},
      {"FLAC beyond its end", flac_table, "audio/flac", 0, 3000, -3, 0, 0, 44100, 0, false},
      // DSF blocks are 4096 bytes a channel: 1000 ms is byte 352800, down to 352256.
      {"DSF at 1000 ms", dir + "/t.dsf", "audio/dsf", 0, 1000, 0, 998, 352256 / 2, 176400, 0, true},
      {"DSDIFF at 1000 ms", dir + "/t.dff", "audio/dff", 0, 1000, 0, 1000, 352800 / 2, 176400, 0, true},
      {"DSF beyond its end", dir + "/t.dsf", "audio/dsf", 0, 2000, -3, 0, 0, 176400, 0, true},
      {"MP3 at its duration", dir + "/cbr.mp3", "audio/mpeg", 3000, 3000, -3, 0, 0, 44100, 0, false},
      {"Ogg Vorbis", dir + "/v.ogg", "audio/ogg", 3000, 1000, -1, 0, 0, 44100, 0, false},
  };
  for (const ReopenCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_local_stop();
    g_device.take();
    sink_set_dop_enabled(c.dop);
    // The first rate is the highest the device takes, and DoP needs 176.4 kHz.
    if (c.dop) set_rates({176400, 96000, 48000, 44100});
    std::vector<int32_t> ref;
    if (c.want_code == 0) {
      if (c.dop) {
        // DoP frames: the DSD bytes of both channels in bits 23..8, in file order.
        for (uint64_t i = 0; i + 1 < dsd_bytes; i += 2)
          for (int k = 0; k < 2; ++k) ref.push_back(int32_t(uint32_t(ch[k][i]) << 16 | uint32_t(ch[k][i + 1]) << 8));
      } else if (c.frame_step) {
        ref = flacfixtures::reference_frames(c.path, c.path == flac_bare ? 24 : 16, 2);
      } else if (c.path.find("f32") != std::string::npos) {
        // Floats are truncated toward zero, where ffmpeg rounds: convert them here.
        std::string out = c.path + ".f32";
        ASSERT_TRUE(run("ffmpeg -nostdin -y -v error -i " + c.path + " -f f32le " + out));
        std::string bytes = flacfixtures::read_file(out);
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
          float f;
          std::memcpy(&f, bytes.data() + i, 4);
          ref.push_back(float_to_s32(f));
        }
      } else {
        ref = s32_of(c.path);
      }
    }
    play_held(c.path, c.type, c.duration_ms);
    EXPECT_EQ(engine_local_seek(c.target | kBufferedOnly), -4);  // the output has not begun
    testing::internal::CaptureStderr();
    int code = engine_local_seek(c.target);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, c.want_code) << log;
    if (code != 0) {
      if (c.want_code == -1) {
        EXPECT_NE(log.find("seek: not supported for this track (format 'o')"), std::string::npos) << log;
      }
      continue;
    }
    EXPECT_NE(log.find("seek to " + std::to_string(c.want_ms) + " ms: reopening at byte"), std::string::npos) << log;
    EXPECT_EQ(status().position, int32_t(c.want_ms));
    std::vector<int32_t> got = release_and_collect();
    if (c.dop)
      for (int32_t& v : got) v &= 0x00FFFFFF;  // the sink's DoP markers
    long start = c.want_frame;
    if (start < 0) {
      long around = long(uint64_t(c.target) * c.sample_rate / 1000);
      start = find_start(got, ref, around, 3 * 4096);
      ASSERT_GE(start, 0) << "no reference frame matches the first samples";
      EXPECT_EQ(start % long(c.frame_step), 0) << start;
    }
    ASSERT_EQ(got.size(), ref.size() - 2 * size_t(start));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + 2 * start));
    EXPECT_EQ(status().failed, 0);
  }
}

TEST_F(Seek, MovesWithinTheDecodedAudioWithoutReopening) {
  const std::string path = g_dir->file("b.wav");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t)+0.01*random(0):s=44100:d=3\" -ac 2 "
                  "-c:a pcm_s16le " + path));
  std::vector<int32_t> ref = s32_of(path);
  play_held(path, "audio/wav");
  // The device takes 12 periods itself: the output has begun the track.
  std::vector<uint8_t> buf(kPeriodFrames * 8);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(g_device.pull(buf.data()), kPeriodFrames);
  g_device.take();
  // The controller marks the track as begun on a step of its own, which a loaded machine
  // runs later; a seek within what was decoded needs that mark, and the seek ahead needs
  // the decoder to have got past 2 s, which a decoder thread a busy machine runs late may
  // not have when the device has taken its periods.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    {
      std::lock_guard<std::mutex> lk(engine_lock());
      if (g_ctl.track_started && g_ctl.current_decoded) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the track never began or was never decoded";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct Step {
    uint32_t target;
    int code;
    long frame;  // where playback continues
  } steps[] = {
      {2000 | kBufferedOnly, 0, 88200},  // ahead
      {500, 0, 22050},                   // back into what was played
      {1000, 0, 44100},
  };
  for (const Step& s : steps) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine_local_seek(s.target), s.code);
    std::string log = testing::internal::GetCapturedStderr();
    uint32_t ms = s.target & ~kBufferedOnly;
    EXPECT_NE(log.find("seek to " + std::to_string(ms) + " ms\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("reopening"), std::string::npos) << log;
    EXPECT_EQ(status().position, int32_t(ms));
    ASSERT_EQ(g_device.pull(buf.data()), kPeriodFrames);
    std::vector<int32_t> got = g_device.take();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + 2 * s.frame)) << ms;
  }
  {
    std::lock_guard<std::mutex> lk(engine_lock());
    EXPECT_FALSE(g_ctl.open_current_requested);
  }
  std::vector<int32_t> rest = release_and_collect();
  long resume = 44100 + kPeriodFrames;
  ASSERT_EQ(rest.size(), ref.size() - 2 * size_t(resume));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ref.begin() + 2 * resume));
}

TEST_F(Seek, Mp3MovesInProportionToLengthAndDuration) {
  const std::string wav = g_dir->file("m.wav"), mp3 = g_dir->file("m.mp3");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t):s=44100:d=4\" -ac 2 -c:a pcm_s16le " + wav));
  ASSERT_TRUE(run("lame --quiet -b 128 " + wav + " " + mp3));
  const uint64_t length = std::filesystem::file_size(mp3);
  const std::vector<int32_t> ref = s32_of(mp3);
  play_held(mp3, "audio/mpeg", 4000);
  testing::internal::CaptureStderr();
  ASSERT_EQ(engine_local_seek(1500), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("seek to 1500 ms: reopening at byte " + std::to_string(1500 * length / 4000)), std::string::npos)
      << log;
  EXPECT_EQ(status().position, 1500);
  std::vector<int32_t> got = release_and_collect();
  // What is left is the last 2.5 s, to within the frames of the cut and the priming.
  long left = long(ref.size() / 2) - 1500 * 441 / 10;
  EXPECT_NEAR(double(got.size() / 2), double(left), 4096.0);
}

TEST_F(Seek, ReopeningWhilePausedStaysPausedAtTheTarget) {
  const std::string path = g_dir->file("p.wav");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i \"aevalsrc=0.3*sin(440*2*PI*t)+0.01*random(0):s=44100:d=2\" -ac 2 "
                  "-c:a pcm_s16le " + path));
  std::vector<int32_t> ref = s32_of(path);
  play_held(path, "audio/wav");
  ASSERT_EQ(engine_local_pause(), 0);
  ASSERT_EQ(engine_local_seek(1000), 0);
  EXPECT_EQ(status().state, kStatePaused);
  EXPECT_EQ(status().position, 1000);
  ASSERT_EQ(engine_local_play(), 0);
  std::vector<int32_t> got = release_and_collect();
  ASSERT_EQ(got.size(), ref.size() - 2 * 44100);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + 2 * 44100));
}

TEST_F(Seek, NoTrackOrStoppedAnswersMinusTwo) {
  EXPECT_EQ(engine_local_seek(1000), -2);
  EXPECT_EQ(engine_local_seek(1000 | kBufferedOnly), -2);
}

TEST(SeekHeaders, FlacFrameHeaderCheck) {
  // A real frame header as libFLAC writes it: fixed blocks of 4096, 44.1 kHz, stereo
  // independent, 16 bits, frame 0; the CRC-8 follows.
  std::vector<uint8_t> h = {0xFF, 0xF8, 0xC9, 0x18, 0x00};
  uint8_t crc = 0;
  for (uint8_t b : h)
    for (int i = 0, c = (crc ^= b, 0); i < 8; ++i, (void)c) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  h.push_back(crc);
  h.resize(20, 0);
  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
    uint32_t channels;
    bool ok;
  } cases[] = {
      {"as written", 0, 0xFF, 0, true},
      {"two channels asked", 0, 0xFF, 2, true},
      {"six channels asked", 0, 0xFF, 6, false},
      {"bad sync", 1, 0xFA, 0, false},
      {"block size code 0", 2, 0x09, 0, false},
      {"rate code 15", 2, 0xCF, 0, false},
      {"assignment 11", 3, 0xB8, 0, false},
      {"sample size code 3", 3, 0x16, 0, false},
      {"reserved bit", 3, 0x19, 0, false},
      {"number with one leading bit", 4, 0x80, 0, false},
      {"crc", 5, uint8_t(crc ^ 1), 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = h;
    b[c.index] = c.value;
    EXPECT_EQ(check_flac_frame_header(b.data(), b.size(), c.channels), c.ok) << c.name;
  }
  EXPECT_FALSE(check_flac_frame_header(h.data(), 5, 0));  // too short for its CRC
}

TEST(SeekHeaders, DsdRestartHeadersHaveTheirLength) {
  DsdSeekInfo dsf{};
  dsf.rate = 2822400;
  dsf.channels = 2;
  dsf.block_size = 4096;
  dsf.lsb_first = 1;
  uint8_t out[kDsdRestartHeaderMax];
  EXPECT_EQ(dsd_restart_header(dsf, 1000, out), 92u);
  EXPECT_EQ(std::memcmp(out + 80, "data", 4), 0);
  DsdSeekInfo dff = dsf;
  dff.dsdiff = 1;
  for (uint32_t c : {1u, 2u, 6u}) {
    dff.channels = c;
    EXPECT_EQ(dsd_restart_header(dff, 1000, out), 74u + 4 * c);
  }
  EXPECT_EQ(std::memcmp(out + 62, "C001C002", 8), 0);
}

}  // namespace
