/*
 * Drives the output sink with fake hooks in place of a device and decoder, then checks the samples
 * a back end would receive and the state left in g_sink. Tests queue interleaved 32-bit stereo, 8
 * bytes a frame, in g_buffer2 with push and take it out with pull32, which plays the back end's
 * part. g_sink, the rings and the wake counters are globals that outlive a fixture, so SetUp
 * rebuilds them before each test. Many tests write g_sink fields directly to reach a state, so the
 * order of those writes against a push or a pull matters.
 */
#include "renderer/pipeline/output_sink.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The hook lambdas capture nothing, so what they count or report lives outside the fixture.
int g_controller_wakes = 0;
int g_decoder_wakes = 0;
bool g_decoder_running = false;

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    g_controller_wakes = g_decoder_wakes = 0;
    g_decoder_running = false;
    SinkHooks hooks;
    hooks.wake_controller = [] { ++g_controller_wakes; };
    hooks.wake_decoder = [] { ++g_decoder_wakes; };
    hooks.decoder_running = [] { return g_decoder_running; };
    hooks.load_capabilities = [](const char*, uint32_t* rates, uint32_t* bits, bool) {
      rates[0] = 44100;
      bits[0] = 24;
      return true;
    };
    // Hooks go in before sink_init, which learns the device's rates through load_capabilities.
    sink_set_hooks(hooks);
    ring_create(&g_buffer1, kBuffer3);  // Buffer3 is as large as Buffer1
    // Clearing has to come before sink_init, which fills in the gains, rate and state the tests
    // rely on; afterwards it would wipe them.
    std::memset(&g_sink, 0, sizeof g_sink);
    ASSERT_TRUE(sink_init(-1, "test dac", kBuffer2, nullptr, 0));
    // sink_init leaves the sink idle, and an idle pull hands out silence instead of the queued
    // frames.
    g_sink.output_state = OUTPUT_RUNNING;
  }
  void TearDown() override {
    ring_destroy(&g_buffer2);
    ring_destroy(&g_buffer1);
    sink_set_hooks(SinkHooks{});
  }

  static void push(const std::vector<int32_t>& interleaved) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(interleaved.data());
    uint64_t left = interleaved.size() * 4;
    // A write stops at the end of the ring's storage, so a push that wraps takes more than one
    // pass. Interleaved data must hold whole frames, or the left and right samples of later pushes
    // would swap.
    while (left) {
      uint64_t k = std::min(left, ring_writable_contiguous(&g_buffer2));
      // A failed ASSERT returns from push only; the calling test goes on with fewer frames than it
      // asked for.
      ASSERT_GT(k, 0u) << "Buffer2 full";
      std::memcpy(g_buffer2.write, src, k);
      ring_advance_write(&g_buffer2, k);
      src += k;
      left -= k;
    }
  }
  static void push_frames(uint32_t frames, int32_t value = 0x01000000) {
    push(std::vector<int32_t>(frames * 2, value));
  }
  // Four frames of a 44100 Hz track (value 1) then four of the next one (value 2).
  static void two_tracks(uint32_t next_rate) {
    g_sink.current_rate = 44100;
    g_sink.device_rate = 44100;
    push_frames(4, 1);
    // The mark is the write position between the two pushes, so it points at the first frame of
    // the second track. Taken after the second push it would point past that track.
    g_sink.track_start_mark = g_buffer2.write;
    g_sink.next_rate = next_rate;
    g_sink.next_bits = 24;
    push_frames(4, 2);
  }
  // Pulls into a 32-bit container and returns the samples.
  static std::vector<int32_t> pull32(uint32_t frames, uint32_t* taken = nullptr,
                                     uint8_t* changed = nullptr) {
    // The fill pattern tells samples the sink wrote as silence from samples it left alone: a later
    // check for 0 fails if the sink skipped the rest of the period.
    std::vector<int32_t> out(frames * 2, 0x7A7A7A7A);
    uint8_t c = 0;
    uint32_t t = sink_pull(reinterpret_cast<uint8_t*>(out.data()), frames, 4, &c);
    if (taken) *taken = t;
    if (changed) *changed = c;
    return out;
  }

  static constexpr uint64_t kBuffer2 = 64 * 1024;
  static constexpr uint64_t kBuffer3 = 32 * 1024;
};

TEST_F(Sink, InitSetsUnityGainAndTheIdleOrOffState) {
  // SetUp has already run sink_init once, so its ring is released before another init creates a
  // new one.
  ring_destroy(&g_buffer2);
  std::memset(&g_sink, 0, sizeof g_sink);
  ASSERT_TRUE(sink_init(-1, "dac", kBuffer2, nullptr, 0));
  EXPECT_EQ(g_sink.output_state, OUTPUT_IDLE);
  EXPECT_EQ(g_sink.left_gain, kUnityGain);
  EXPECT_EQ(g_sink.current_rate, 44100u);
  // The history size comes from Buffer1, which SetUp created with kBuffer3 bytes, and not from the
  // size passed to sink_init.
  EXPECT_EQ(g_buffer2.history_size, kBuffer3);
  EXPECT_EQ(g_sink.supported_rates[0], 44100u);
  EXPECT_FALSE(g_sink.device_failed);

  ring_destroy(&g_buffer2);
  std::memset(&g_sink, 0, sizeof g_sink);
  sink_set_hooks(SinkHooks{});  // no capabilities to be had
  // Init still succeeds without a usable device: the failure shows in device_failed and the off
  // state, not in the return value.
  ASSERT_TRUE(sink_init(-1, "dac", kBuffer2, nullptr, 3000));
  EXPECT_EQ(g_sink.output_state, OUTPUT_OFF);
  EXPECT_TRUE(g_sink.device_failed);
}

TEST_F(Sink, GainAndPolarityOnKnownSamples) {
  // Gains are 16.16 fixed point, so 0x10000 is 1.0 and the product is shifted right by 16. At
  // 0x8000, -3 becomes -1.5 and the shift takes it down to -2, while 3 becomes 1.5 and ends at 1.
  // Inverting INT_MIN has no 32-bit result, so it saturates to INT_MAX. At a gain of 2.0,
  // 0x60000000 would be 0xC0000000, past INT_MAX, and is clamped.
  struct Case {
    int32_t left_gain, right_gain;
    bool invert;
    int32_t in_l, in_r, out_l, out_r;
  } cases[] = {
      {0x10000, 0x10000, false, 0x12345678, -0x12345678, 0x12345678, -0x12345678},
      {0x8000, 0x8000, false, 0x40000000, -0x40000000, 0x20000000, -0x20000000},
      {0x8000, 0x8000, false, -3, 3, -2, 1},  // arithmetic shift, no rounding
      {0x10000, 0x10000, true, INT_MIN, INT_MAX, INT_MAX, -INT_MAX},
      {0x10000, 0x4000, false, 0x10000000, 0x10000000, 0x10000000, 0x04000000},
      {0, 0, false, 0x7FFFFFFF, INT_MIN, 0, 0},
      {0x20000, 0x20000, false, 0x60000000, -0x60000000, INT_MAX, INT_MIN},  // clamped
  };
  for (const Case& c : cases) {
    ring_reset(&g_buffer2);
    g_sink.left_gain = c.left_gain;
    g_sink.right_gain = c.right_gain;
    g_sink.invert = c.invert;
    push({c.in_l, c.in_r});
    uint32_t taken = 0;
    std::vector<int32_t> out = pull32(1, &taken);
    ASSERT_EQ(taken, 1u);
    EXPECT_EQ(out[0], c.out_l) << c.left_gain << " " << c.in_l;
    EXPECT_EQ(out[1], c.out_r) << c.right_gain << " " << c.in_r;
  }
}

TEST_F(Sink, UnityGainLeavesEverySampleUnchangedInEveryContainer) {
  // A fixed seed gives the same samples on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<int32_t> in(2 * 1000);
  for (int32_t& s : in) s = static_cast<int32_t>(rng());
  for (uint32_t bps : {2u, 3u, 4u}) {
    ring_reset(&g_buffer2);
    push(in);
    std::vector<uint8_t> out(1000 * 2 * bps);
    ASSERT_EQ(sink_pull(out.data(), 1000, bps, nullptr), 1000u);
    for (size_t i = 0; i < in.size(); ++i) {
      // The container keeps the top bytes of the sample, lowest first. For 2 bytes the shifts are
      // 16 and 24, so 0x12345678 comes out as 0x34, 0x12. Plain truncation is expected here, and
      // any dither or rounding would fail the test.
      uint32_t s = static_cast<uint32_t>(in[i]);
      for (uint32_t b = 0; b < bps; ++b)
        ASSERT_EQ(out[i * bps + b], static_cast<uint8_t>(s >> (8 * (4 - bps + b))))
            << "container " << bps << " sample " << i;
    }
  }
}

TEST_F(Sink, PacksIntoEachContainer) {
  struct Case {
    uint32_t bytes_per_sample;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {2, {0x34, 0x12}},
      {3, {0x56, 0x34, 0x12}},
      {4, {0x78, 0x56, 0x34, 0x12}},
      {5, {0x56, 0x34, 0x12}},  // anything else is packed 24-bit
  };
  for (const Case& c : cases) {
    const int32_t samples[2] = {0x12345678, 0x12345678};
    std::vector<uint8_t> out(16, 0xEE);
    // The count is in samples, not frames: two samples at 3 bytes each must move the end pointer
    // by 6.
    uint8_t* end = pack_samples(out.data(), samples, 2, c.bytes_per_sample);
    ASSERT_EQ(static_cast<size_t>(end - out.data()), 2 * c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes)
        << c.bytes_per_sample;
    // The byte just past the packed data still holds the fill, so the packer wrote nothing beyond
    // the pointer it returned.
    EXPECT_EQ(out[2 * c.bytes.size()], 0xEE);
  }
}

TEST_F(Sink, DopMarkersAlternateAcrossPullsSilenceAndVolumeZero) {
  g_sink.current_dop = 1;
  // The marker is read once and then followed by the lambda, which flips it after each frame. The
  // run must therefore continue unbroken over all five pulls, whatever their length or state; an
  // odd pull of 3 frames leaves the next one starting on the other marker.
  uint8_t marker = sink_dop_marker();
  auto expect_markers = [&](const std::vector<int32_t>& out, uint32_t payload) {
    for (size_t f = 0; f < out.size() / 2; ++f) {
      uint32_t want = (static_cast<uint32_t>(marker) << 24) | payload;
      EXPECT_EQ(static_cast<uint32_t>(out[2 * f]), want) << "frame " << f;
      EXPECT_EQ(static_cast<uint32_t>(out[2 * f + 1]), want) << "frame " << f;
      marker = marker == kDopMarkerFirst ? kDopMarkerSecond : kDopMarkerFirst;
    }
  };
  push_frames(5, 0x00ABCD00);
  expect_markers(pull32(3), 0xABCD00);
  expect_markers(pull32(2), 0xABCD00);
  g_sink.output_state = OUTPUT_IDLE;  // silence keeps the DAC in DoP
  expect_markers(pull32(3), kDopSilencePayload);
  g_sink.output_state = OUTPUT_RUNNING;
  // Volume zero sends the DoP silence payload, because zero bits are not silence in a DSD stream.
  g_sink.left_gain = g_sink.right_gain = 0;
  push_frames(2, 0x00ABCD00);
  expect_markers(pull32(2), kDopSilencePayload);
  g_sink.left_gain = g_sink.right_gain = 0x8000;  // gains are not applied to DoP
  // Inverting flips the 16 payload bits, 0xABCD to 0x5432, and leaves the marker byte as it is.
  g_sink.invert = true;                            // but polarity is, within the payload
  push_frames(1, 0x00ABCD00);
  expect_markers(pull32(1), 0x543200);
}

TEST_F(Sink, PrerollWaitsForHalfASecondUnlessTheDecoderHasStopped) {
  // Half a second is next_rate / 2 frames: 96000 needs 48000, so 47999 still waits. With no rate
  // known, 44100 gives 22050. An empty buffer plays nothing even when the decoder has stopped.
  struct Case {
    uint32_t next_rate;
    uint32_t buffered;
    bool decoder_running;
    bool plays;
  } cases[] = {
      {96000, 47999, true, false},
      {96000, 48000, true, true},
      {96000, 100, false, true},  // a short track that ended decoding plays at once
      {0, 22049, true, false},    // no rate known: 44100
      {0, 22050, true, true},
      {96000, 0, false, false},
  };
  ring_destroy(&g_buffer2);
  ring_destroy(&g_buffer1);
  ring_create(&g_buffer1, 16);
  // The fixture's 64 KiB ring holds at most 8192 frames, too few for 48000 frames, which take
  // 384000 bytes.
  ring_create(&g_buffer2, 1024 * 1024);
  for (const Case& c : cases) {
    ring_reset(&g_buffer2);
    g_sink.output_state = OUTPUT_PREROLL;
    g_sink.preroll = kPrerollTenths;
    g_sink.current_rate = 0;
    g_sink.next_rate = c.next_rate;
    g_decoder_running = c.decoder_running;
    push_frames(c.buffered);
    // The rate of a pending track start counts.
    g_sink.track_start_mark = g_buffer2.read;
    // The writer asks the open device to start again exactly when the next pull plays.
    g_sink.device_rate = 44100;
    g_sink.restart_wanted = false;
    EXPECT_EQ(sink_frames_published_locked(), c.plays) << c.next_rate << " " << c.buffered;
    // With the device still at 44100, a 96000 Hz start would stop at the mark and ask for a
    // reopen; 0 lets the pull take frames.
    g_sink.device_rate = 0;
    uint32_t taken = 0;
    pull32(16, &taken);
    EXPECT_FALSE(g_sink.restart_wanted) << "a pull plays what the restart was for";
    EXPECT_EQ(taken > 0, c.plays) << c.next_rate << " " << c.buffered;
    EXPECT_EQ(g_sink.output_state, c.plays ? OUTPUT_RUNNING : OUTPUT_PREROLL);
    if (c.plays) {
      EXPECT_EQ(g_sink.frames_at_start, c.buffered);
    }
    g_sink.track_start_mark = nullptr;
  }
}

// A restart drops the period the device has queued; never twice for one wait, never
// while the device is closed, never under DoP (the DAC would lose its marker run).
TEST_F(Sink, RestartIsAskedOnlyOfAnOpenPcmDevice) {
  // While a mark is pending, next_dop decides and current_dop does not, which is why the second
  // row is asked and the fifth is not.
  struct Case {
    const char* what;
    uint32_t device_rate, current_dop, next_dop;
    bool mark_pending, already_wanted, asked;
  } cases[] = {
      {"PCM", 44100, 0, 0, false, false, true},
      {"PCM track next after DoP", 44100, 1, 0, true, false, true},
      {"DoP", 176400, 1, 0, false, false, false},
      {"DoP track next", 176400, 0, 1, true, false, false},
      {"device closed", 0, 0, 0, false, false, false},
      {"asked already", 44100, 0, 0, false, true, false},
  };
  for (const Case& c : cases) {
    g_sink.device_rate = c.device_rate;
    g_sink.current_dop = c.current_dop;
    g_sink.next_dop = c.next_dop;
    g_sink.track_start_mark = c.mark_pending ? g_buffer2.write : nullptr;
    g_sink.restart_wanted = c.already_wanted;
    EXPECT_EQ(sink_want_restart_locked(), c.asked) << c.what;
    // A refused request leaves an earlier one standing, so the flag stays set in the last row
    // although the call returned false.
    EXPECT_EQ(g_sink.restart_wanted, c.asked || c.already_wanted) << c.what;
  }
  g_sink.track_start_mark = nullptr;
}

TEST_F(Sink, TrackBoundaryAtTheSameRateSwitchesInsideOnePeriod) {
  two_tracks(44100);
  uint32_t taken = 0;
  uint8_t changed = 0;
  std::vector<int32_t> out = pull32(8, &taken, &changed);
  EXPECT_EQ(taken, 8u);
  EXPECT_EQ(changed, 0);
  // Index 6 is the left sample of frame 3, the last of the old track, and index 8 that of frame 4,
  // the first of the new one.
  EXPECT_EQ(out[6], 1);
  EXPECT_EQ(out[8], 2);
  EXPECT_TRUE(g_sink.track_started);
  EXPECT_EQ(g_sink.track_start_mark, nullptr);
  EXPECT_EQ(g_sink.frames_played, 4u);  // counted from the new track's start
  EXPECT_EQ(g_sink.current_bits, 24u);
  // Only the new track's frames are kept: a backward seek never reaches the old one.
  EXPECT_EQ(ring_history_kept(&g_buffer2), 4u * 8);
}

TEST_F(Sink, TrackBoundaryAtAnotherRateAsksForAReopen) {
  two_tracks(96000);
  uint32_t taken = 0;
  uint8_t changed = 0;
  std::vector<int32_t> out = pull32(8, &taken, &changed);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(out[8], 0) << "the rest of the period is silence";
  EXPECT_NE(g_sink.track_start_mark, nullptr) << "the mark stays until the reopen";
  EXPECT_FALSE(g_sink.track_started);

  // Matching device_rate to the pending track is what lets the next pull pass the mark; only then
  // does the sink take over the new rate.
  g_sink.device_rate = 96000;  // the back end reopened
  out = pull32(4, &taken, &changed);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(out[0], 2);
  EXPECT_TRUE(g_sink.track_started);
  EXPECT_EQ(g_sink.current_rate, 96000u);
}

TEST_F(Sink, JumpsStayInsideTheBufferedAudio) {
  push_frames(100);
  pull32(40);  // 40 frames of history, 60 ahead
  // The rows build on each other. Going back 40 leaves no history and 100 frames ahead, so 100 is
  // refused and 99 leaves one frame to play: a forward jump must stop short of the end.
  struct Case {
    int64_t frames;
    bool ok;
  } cases[] = {{0, true}, {-41, false}, {-40, true}, {100, false}, {99, true}};
  for (const Case& c : cases) {
    uint8_t* before = g_buffer2.read;
    EXPECT_EQ(sink_jump(c.frames), c.ok) << c.frames;
    if (!c.ok) {
      EXPECT_EQ(g_buffer2.read, before) << "a failed jump changes nothing";
    }
  }
  // Back to 60 ahead; a track start 10 frames on bounds a forward jump.
  ASSERT_TRUE(sink_jump(-59));
  // Byte arithmetic on the read pointer works here because 100 frames are far from the end of the
  // storage.
  g_sink.track_start_mark = g_buffer2.read + 10 * 8;
  EXPECT_FALSE(sink_jump(10));
  EXPECT_TRUE(sink_jump(9));
  // A mark at the read position leaves no room for a forward jump.
  g_sink.track_start_mark = g_buffer2.read;
  EXPECT_FALSE(sink_jump(1));
  g_sink.track_start_mark = nullptr;
}

TEST_F(Sink, FlushEmptiesBufferTwoAndBumpsTheGeneration) {
  push_frames(10);
  pull32(2);
  g_sink.track_start_mark = g_buffer2.write;
  uint32_t gen = sink_flush_generation();
  sink_flush();
  EXPECT_EQ(sink_flush_generation(), gen + 1);
  EXPECT_EQ(ring_readable(&g_buffer2), 0u);
  EXPECT_EQ(ring_history_kept(&g_buffer2), 0u);
  EXPECT_EQ(g_sink.track_start_mark, nullptr);
  EXPECT_EQ(g_sink.frames_played, 0u);
  EXPECT_EQ(g_sink.output_state, OUTPUT_IDLE);
  // A flush makes a running sink idle, but must not switch on one that is off.
  g_sink.output_state = OUTPUT_OFF;
  sink_flush();
  EXPECT_EQ(g_sink.output_state, OUTPUT_OFF);
}

TEST_F(Sink, AnEmptySpellCountsUnderrunsAndWakesTheControllerOnce) {
  g_decoder_running = true;
  push_frames(2);
  uint32_t taken = 0;
  pull32(4, &taken);
  EXPECT_EQ(taken, 2u);
  pull32(4, &taken);
  EXPECT_EQ(taken, 0u);
  // The short pull and the empty pull each count as an underrun, while the controller is woken for
  // the spell as a whole.
  EXPECT_EQ(g_sink.underruns, 2u);
  EXPECT_EQ(g_controller_wakes, 1);
  push_frames(1);
  pull32(4);
  EXPECT_EQ(g_controller_wakes, 2) << "a new spell wakes again";
}

TEST_F(Sink, AWaitingDecoderIsWokenOnceAQuarterIsFree) {
  uint64_t level = sink_wake_level(&g_buffer2);
  EXPECT_EQ(level, kBuffer2 / 4);
  // Fill Buffer2 completely, then play: the history first takes what was played, so
  // space frees only once Buffer3 is full.
  uint32_t frames = static_cast<uint32_t>(ring_free(&g_buffer2) / 8);
  push_frames(frames);
  sink_set_writer_waiting(true);
  pull32(static_cast<uint32_t>(kBuffer3 / 8));
  EXPECT_EQ(g_decoder_wakes, 0);
  // The level is 16384 bytes, or 2048 frames. This pull of 2047 frames leaves the free space one
  // frame short, and the single frame after it reaches the level. The wake also clears the waiting
  // flag, so a decoder that waits again has to set it again.
  pull32(static_cast<uint32_t>((level - 8) / 8));
  EXPECT_EQ(g_decoder_wakes, 0);
  EXPECT_TRUE(sink_writer_waiting());
  pull32(1);
  EXPECT_EQ(g_decoder_wakes, 1);
  EXPECT_FALSE(sink_writer_waiting());
}

}  // namespace
