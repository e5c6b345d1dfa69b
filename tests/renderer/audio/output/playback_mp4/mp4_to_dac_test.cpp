// The whole engine plays M4A files to the virtual DAC; ffmpeg reads what the DAC received
// and compares it with its own decode of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/engine_on_dac.h"

namespace {

namespace fs = std::filesystem;
using testsupport::first_nonzero;

bool run(const std::string& cmd) { return testsupport::run_quiet(cmd); }

// The false leaves the choice of decoder to ffmpeg, as the inputs here are compressed files and
// not raw captures.
std::vector<int32_t> s32(const std::string& in, const std::string& out) {
  return testsupport::decode_s32(in, out, false);
}

// Shares one play-through between the tests: play() starts the engine, runs one file to its end,
// stops the engine and hands back the single capture. The directory outlives each call, so a test
// that plays several files clears the captures in between.
class Mp4OnVirtualDac : public testsupport::EngineOnDac {
 protected:
  // Twice real time: fast, yet with room for a busy machine's decoder.
  void start() { start_on(testsupport::test_dac_endpoint("44100, 48000, 96000", 2), {"11", "", ""}); }
  // Plays one file to its end; returns what the DAC received and the codec names seen.
  std::vector<int32_t> play(const std::string& file, std::vector<std::string>* codecs,
                            const char* type = "audio/mp4") {
    constexpr int kWaitMs = 15000;
    start();
    engine_set_current(("file://" + file).c_str(), type, 0);
    // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile in
    // a function that returns one.
    EXPECT_EQ(engine_play(), 0);
    EngineStatus st;
    EXPECT_TRUE(wait_status(
        [&](const EngineStatus& s) {
          // The codec field has a fixed size and may be full without a terminator, hence strnlen.
          // Only changes are stored: seeing "", "ALAC", "ALAC" leaves a single "ALAC".
          std::string c(s.codec, strnlen(s.codec, sizeof s.codec));
          if (!c.empty() && (codecs->empty() || codecs->back() != c)) codecs->push_back(c);
          return s.state == kStatePlaying;
        },
        st, kWaitMs));
    std::string c(st.codec, strnlen(st.codec, sizeof st.codec));
    // Here an empty name is stored as well. If playback began without a codec name, the last entry
    // is empty and the caller's check of codecs->back() fails.
    if (codecs->empty() || codecs->back() != c) codecs->push_back(c);
    EXPECT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStateStopped; }, st,
                            kWaitMs));
    EXPECT_EQ(st.failed, 0);
    stop();
    return only_capture();
  }
};

// Two mono tones become one stereo stream with a different frequency in each channel, so swapped
// channels would show in the comparison.
const char kStereo[] =
    "-f lavfi -i sine=frequency=440:duration=1.2 -f lavfi -i sine=frequency=1000:duration=1.2 "
    "-filter_complex amerge";

// ALAC is lossless, so each sample must match. The two cases differ in depth, rate and layout: by
// default ffmpeg writes the index after the audio, while +faststart moves it to the front.
TEST_F(Mp4OnVirtualDac, AlacCaptureIsTheReferenceDecode) {
  struct Case {
    const char* name;
    const char* source;
    const char* options;
  } cases[] = {
      {"16-44.m4a", kStereo, "-c:a alac -sample_fmt s16p"},
      {"24-96.m4a", "-f lavfi -i sine=frequency=1000:duration=1.2:sample_rate=96000 -ac 2",
       "-c:a alac -sample_fmt s32p -movflags +faststart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_captures();
    const std::string file = dir.file(c.name);
    ASSERT_TRUE(run(std::string("ffmpeg -nostdin -y ") + c.source + " " + c.options + " '" + file + "'"));
    const std::vector<int32_t> ref = s32(file, dir.file("ref.raw"));
    std::vector<std::string> codecs;
    const std::vector<int32_t> got = play(file, &codecs);
    ASSERT_FALSE(ref.empty());
    ASSERT_FALSE(codecs.empty());
    EXPECT_EQ(codecs.back(), "ALAC");
    const size_t r0 = first_nonzero(ref), c0 = first_nonzero(got);
    ASSERT_GE(c0, r0);
    const size_t at = c0 - r0;
    ASSERT_GE(got.size(), at + ref.size());
    // Counts the matching samples from the start. A full match ends with diff equal to ref.size();
    // otherwise diff is the index of the first mismatch, which the message prints. The message is
    // evaluated only on failure, when diff is still inside ref.
    size_t diff = 0;
    while (diff < ref.size() && ref[diff] == got[at + diff]) ++diff;
    EXPECT_EQ(diff, ref.size()) << "first difference at " << diff << ": " << ref[diff] << " vs " << got[at + diff]
                                << " (r0 " << r0 << ", c0 " << c0 << ", sizes " << ref.size() << "/" << got.size() << ")";
  }
}

// A long track is still being decoded while it plays: its codec shows as soon as the
// decoder has opened it, not once the whole file is decoded.
TEST_F(Mp4OnVirtualDac, CodecNameShowsWhileTheTrackIsStillDecoding) {
  // Noise compresses badly, so forty seconds of it at 96 kHz give the decoder a long job.
  const std::string file = dir.file("long-24-96.m4a");
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i anoisesrc=duration=40:sample_rate=96000:amplitude=0.5 -ac 2 "
                  "-c:a alac -sample_fmt s32p '" + file + "'"));
  start();
  engine_set_current(("file://" + file).c_str(), "audio/mp4", 0);
  ASSERT_EQ(engine_play(), 0);
  EngineStatus st;
  // The status is looked at once 50 ms have played, early in a track that takes about 20 s at
  // twice real time.
  ASSERT_TRUE(wait_status([](const EngineStatus& s) { return s.state == kStatePlaying && s.position >= 50; }, st,
                          15000));
  EXPECT_EQ(std::string(st.codec, strnlen(st.codec, sizeof st.codec)), "ALAC") << "at " << st.position << " ms";
  stop();
}

// AAC is lossy and two decoders may round differently, so closeness is measured instead of
// equality. The same codec is tried in an MP4 container and as a bare ADTS stream, each with its
// own media type.
TEST_F(Mp4OnVirtualDac, AacCaptureIsCloseToTheReferenceDecode) {
  struct Case {
    const char* name;
    const char* options;
    const char* type;
  } cases[] = {{"aac.m4a", "-c:a aac -b:a 256k", "audio/mp4"}, {"aac.aac", "-c:a aac -b:a 256k -f adts", "audio/aac"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_captures();
    const std::string file = dir.file(c.name);
    ASSERT_TRUE(run(std::string("ffmpeg -nostdin -y ") + kStereo + " " + c.options + " '" + file + "'"));
    const std::vector<int32_t> ref = s32(file, dir.file("ref.raw"));
    std::vector<std::string> codecs;
    const std::vector<int32_t> got = play(file, &codecs, c.type);
    ASSERT_FALSE(codecs.empty());
    EXPECT_EQ(codecs.back(), "AAC");
    // Align on the first sample of the tone, then compare over the body of the file.
    const size_t r0 = first_nonzero(ref), c0 = first_nonzero(got);
    ASSERT_GE(c0, r0);
    double best = -1e9;
    // The first nonzero samples give only a rough alignment, as the decoders may differ at the
    // very start. The search covers 1024 stereo frames either way, and the step of 2 keeps left on
    // left and right on right.
    for (long lag = -2048; lag <= 2048; lag += 2) {
      double sig = 0, err = 0;
      // Leaves out 8192 samples at each end, where the start and end of the coding show most.
      // Taking one frame in three keeps the search short.
      for (size_t i = 8192; i + 8192 < ref.size(); i += 6) {
        long j = long(c0 - r0) + long(i) + lag;
        if (j < 0 || size_t(j) >= got.size()) continue;
        double w = ref[i], g = got[size_t(j)];
        sig += w * w;
        err += (g - w) * (g - w);
      }
      // Signal-to-noise ratio in decibels, the best over all lags. An error a thousandth of the
      // signal's amplitude gives a power ratio of 1,000,000, which is the 60 dB asked for below.
      // The floor of 1.0 avoids a division by zero on an exact match.
      best = std::max(best, 10 * std::log10(sig / std::max(err, 1.0)));
    }
    EXPECT_GE(best, 60.0);
  }
}

}  // namespace
