// The decoder stage with the real FLAC decoder: the test stands in for the stream reader
// (it fills Buffer1 and moves the reader state; the reader thread is not started) and for
// the output (it empties Buffer2), and compares what reached Buffer2 with `flac -d`.
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "tests/renderer/audio/decoders/flac/flac_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kBuffer1Bytes = 1 << 20;
constexpr uint64_t kBuffer2Bytes = 4 << 20;  // small, so writers wrap and wait

std::atomic<int> g_controller_wakes{0};

struct Played {
  std::vector<int32_t> frames;
  std::vector<uint64_t> marks;  // byte offsets of the track-start marks seen
  uint32_t next_rate = 0, next_bits = 0;
  int32_t final_state = 0;
};

class DecoderStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir;
    ring_create(&g_buffer1, kBuffer1Bytes);
    ring_create(&g_buffer2, kBuffer2Bytes);
    dec_set_controller_wake([] { ++g_controller_wakes; });
    dec_init(1, kDecoderModules);
  }
  static void TearDownTestSuite() {
    dec_shutdown();
    delete dir;
  }
  static testsupport::TempDir* dir;

  static void set_rates(std::initializer_list<uint32_t> rates) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
    int i = 0;
    for (uint32_t r : rates) g_sink.supported_rates[i++] = r;
  }

  static void fresh_buffers() {
    ring_reset(&g_buffer1);
    ring_reset(&g_buffer2);
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.track_start_mark = nullptr;
  }

  static void start_decoder() {
    dec_select('f', nullptr);
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }

  // Plays the streams one after another as the controller does for a gapless sequence:
  // select, start, feed Buffer1, wait for the end, select the next; Buffer2 is emptied
  // by this thread the whole time and never flushed in between.
  static Played play(const std::vector<std::string>& streams) {
    Played p;
    fresh_buffers();
    for (const std::string& bytes : streams) {
      ring_reset(&g_buffer1);
      {
        std::lock_guard<std::mutex> lk(g_buffer1.lock);
        g_reader.state = READER_BODY;
      }
      start_decoder();
      dec_wake();
      size_t fed = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        if (fed < bytes.size()) {
          std::lock_guard<std::mutex> lk(g_buffer1.lock);
          fed += stream_write(bytes.data() + fed, bytes.size() - fed);
          if (fed == bytes.size()) g_reader.state = READER_ENDED;
        }
        dec_wake();
        drain(p);
        int32_t st;
        {
          std::lock_guard<std::mutex> lk(dec_lock());
          st = dec_state_locked();
          if (st == DEC_ENDED || st == DEC_FAILED) dec_set_state_locked(DEC_IDLE);
        }
        if (st == DEC_ENDED || st == DEC_FAILED) {
          p.final_state = st;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the stage did not finish";
          return p;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      drain(p);
    }
    return p;
  }

  // Takes everything readable from Buffer2, noting a pending track-start mark once.
  static void drain(Played& p) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    if (g_sink.track_start_mark) {
      uint64_t before = static_cast<uint64_t>(g_sink.track_start_mark - g_buffer2.read);
      if (g_sink.track_start_mark < g_buffer2.read) before += g_buffer2.size;
      p.marks.push_back(p.frames.size() * 4 + before);
      g_sink.track_start_mark = nullptr;
    }
    p.next_rate = g_sink.next_rate;
    p.next_bits = g_sink.next_bits;
    for (uint64_t c; (c = ring_readable_contiguous(&g_buffer2)) > 0;) {
      auto s = reinterpret_cast<const int32_t*>(g_buffer2.read);
      p.frames.insert(p.frames.end(), s, s + c / 4);
      ring_advance_read(&g_buffer2, c);
    }
    if (sink_writer_waiting()) {
      sink_set_writer_waiting(false);
      dec_wake();
    }
  }
};
testsupport::TempDir* DecoderStage::dir = nullptr;

TEST_F(DecoderStage, PutsExactlyTheDecodedSamplesIntoBuffer2) {
  struct Case {
    const char* name;
    int rate, bits;
  };
  const Case cases[] = {{"a16_44", 44100, 16}, {"a24_96", 96000, 24}, {"a24_192", 192000, 24}};
  set_rates({44100, 48000, 88200, 96000, 176400, 192000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = flacfixtures::make_flac(dir->path.string(), c.name, c.rate, c.bits, 2, 2.0);
    std::vector<int32_t> want = flacfixtures::reference_frames(path, c.bits, 2);
    Played p = play({flacfixtures::read_file(path)});
    EXPECT_EQ(p.final_state, DEC_ENDED);
    ASSERT_EQ(p.frames.size(), want.size());
    EXPECT_TRUE(p.frames == want);
    EXPECT_EQ(p.next_rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(p.next_bits, static_cast<uint32_t>(c.bits));
    ASSERT_EQ(p.marks.size(), 1u);
    EXPECT_EQ(p.marks[0], 0u);
    EXPECT_EQ(dec_source_rate(), static_cast<uint32_t>(c.rate));
  }
}

TEST_F(DecoderStage, TwoTracksJoinWithoutALostOrAddedSample) {
  set_rates({44100, 48000});
  std::string a = flacfixtures::make_flac(dir->path.string(), "first", 44100, 16, 2, 1.3);
  std::string b = flacfixtures::make_flac(dir->path.string(), "second", 44100, 16, 2, 0.9);
  std::vector<int32_t> want = flacfixtures::reference_frames(a, 16, 2);
  size_t first_frames = want.size() / 2;
  std::vector<int32_t> wb = flacfixtures::reference_frames(b, 16, 2);
  want.insert(want.end(), wb.begin(), wb.end());
  Played p = play({flacfixtures::read_file(a), flacfixtures::read_file(b)});
  ASSERT_EQ(p.frames.size(), want.size());
  EXPECT_TRUE(p.frames == want);
  ASSERT_EQ(p.marks.size(), 2u);
  EXPECT_EQ(p.marks[1], first_frames * 8);
}

TEST_F(DecoderStage, ResamplesWhereTheDevicePlaysOnlyAnotherRate) {
  // A 1 kHz sine at 44.1 kHz on a device that only plays 48 kHz.
  std::string path = dir->file("sine.flac");
  ASSERT_TRUE(flacfixtures::run("sox -n -r 44100 -b 24 -c 2 " + dir->file("sine.wav") +
                                " synth 1.5 sine 1000 gain -6 && flac -s -f -o " + path + " " + dir->file("sine.wav")));
  size_t frames = flacfixtures::reference_frames(path, 24, 2).size() / 2;
  set_rates({48000});
  dec_enable_resampling();
  Played p = play({flacfixtures::read_file(path)});
  EXPECT_EQ(p.final_state, DEC_ENDED);
  EXPECT_EQ(p.next_rate, 48000u);
  ASSERT_EQ(p.frames.size() / 2, static_cast<size_t>(std::llround(frames * 48000.0 / 44100.0)));
  // Same frequency and level: away from the edges the output is the 48 kHz sine of the
  // same amplitude and phase.
  double amp = 0;
  for (size_t i = 0; i < p.frames.size(); i += 2) amp = std::max(amp, std::fabs(p.frames[i] / 2147483648.0));
  EXPECT_NEAR(amp, std::pow(10.0, -6.0 / 20), 0.001);
  double worst = 0;
  for (size_t i = 6000; i < 60000; ++i) {
    double want = amp * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
    worst = std::max(worst, std::fabs(p.frames[2 * i] / 2147483648.0 - want));
  }
  EXPECT_LT(worst, 1e-3);
}

TEST_F(DecoderStage, ChoosesTheRateToPlayAt) {
  struct Case {
    uint32_t source;
    std::vector<uint32_t> list;
    uint32_t want;
  };
  dec_enable_resampling();
  const Case cases[] = {
      {44100, {48000, 96000, 192000}, 192000},         // no 44.1 kHz family member: the highest
      {176400, {44100, 88200, 96000, 192000}, 88200},  // the highest of its family
      {96000, {44100, 96000}, 96000},                  // listed: played as it is
      {44100, {}, 44100},                              // an empty list never resamples
      {352800, {192000, 176400, 96000}, 176400},       // above a cap: the highest allowed of its family
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> list = c.list;
    list.resize(kSinkRateSlots, 0);
    EXPECT_EQ(dec_output_rate(c.source, list.data()), c.want) << c.source;
  }
}

TEST_F(DecoderStage, ReadsWhatIsThereAndReportsTheEnd) {
  dec_select('x', nullptr);  // no such decoder: the thread stays out of the way
  EXPECT_FALSE(decoder_available('x'));
  EXPECT_TRUE(decoder_available('f'));
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }
  uint8_t buf[64];
  bool end = false;
  ring_reset(&g_buffer1);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    stream_write("abcdef", 6);
    g_reader.state = READER_BODY;
  }
  EXPECT_EQ(dec_read(buf, sizeof buf, &end), 6u);  // does not wait for 64 bytes
  EXPECT_FALSE(end);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    stream_write("xyz", 3);
    g_reader.state = READER_ENDED;
  }
  EXPECT_FALSE(dec_read_exact(buf, 5));  // the stream ends first
  EXPECT_EQ(dec_read(buf, sizeof buf, &end), 0u);
  EXPECT_TRUE(end);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    stream_write("0123456789", 10);
  }
  EXPECT_TRUE(dec_skip(4));
  EXPECT_TRUE(dec_read_exact(buf, 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    g_reader.state = READER_BODY;
  }
  dec_stop();
  end = true;
  EXPECT_EQ(dec_read(buf, sizeof buf, &end), 0u);  // stopped: nothing, and no end flag
  EXPECT_FALSE(end);
}

TEST_F(DecoderStage, StopWhileBuffer2IsFullPublishesNothingHalfWritten) {
  set_rates({44100});
  std::string bytes = flacfixtures::read_file(flacfixtures::make_flac(dir->path.string(), "long", 44100, 16, 2, 40.0));
  fresh_buffers();
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    g_reader.state = READER_BODY;
  }
  start_decoder();
  // Feed without emptying Buffer2 until the writer waits for room.
  auto waiting = [] {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return sink_writer_waiting();
  };
  size_t fed = 0;
  for (int i = 0; i < 20000 && !waiting(); ++i) {
    {
      std::lock_guard<std::mutex> lk(g_buffer1.lock);
      fed += stream_write(bytes.data() + fed, bytes.size() - fed);
    }
    dec_wake();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(waiting());
  uint64_t readable;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    readable = ring_readable(&g_buffer2);
  }
  EXPECT_EQ(readable % 8, 0u);
  dec_stop();
  // What must not happen can only be watched for: the woken writer would publish its
  // half-written block within this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lk(g_buffer2.lock);
  EXPECT_EQ(ring_readable(&g_buffer2), readable);
}

TEST_F(DecoderStage, SelectingAgainWhileATrackDecodesStartsCleanly) {
  // A new track chosen while the decoder thread is busy with the old one: the old step
  // must be left before the decoder is opened afresh.
  set_rates({44100});
  std::string a = flacfixtures::read_file(flacfixtures::make_flac(dir->path.string(), "busy", 44100, 16, 2, 3.0));
  for (int round = 0; round < 20; ++round) {
    fresh_buffers();
    {
      std::lock_guard<std::mutex> lk(g_buffer1.lock);
      stream_write(a.data(), std::min<size_t>(a.size(), kBuffer1Bytes / 2));
      g_reader.state = READER_BODY;
    }
    start_decoder();
    dec_wake();
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
  }
  std::vector<int32_t> want = flacfixtures::reference_frames(dir->file("busy.flac"), 16, 2);
  Played p = play({a});
  EXPECT_TRUE(p.frames == want);
}

}  // namespace
