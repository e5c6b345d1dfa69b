// The resampler: exact track length after the drain, a sine that keeps its frequency,
// level and timing, the conversion of the output to 32-bit samples, and samples that are
// the converter's own, bit for bit, however the track is fed.
#include "renderer/pipeline/resampler.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "renderer/pipeline/resampler_quality.h"

namespace {

// Runs a whole track through the resampler the way the decoder stage does.
std::vector<int32_t> resample(const std::vector<int32_t>& in, int from, int to, size_t chunk = 4096) {
  StereoResampler* r = resampler_create(from, to, 4096);
  EXPECT_NE(r, nullptr);
  std::vector<int32_t> out;
  const int32_t* o = nullptr;
  size_t frames = in.size() / 2;
  for (size_t pos = 0; pos < frames;) {
    size_t n = std::min(chunk, frames - pos);
    size_t got = resampler_process(r, in.data() + 2 * pos, n, &o);
    out.insert(out.end(), o, o + 2 * got);
    pos += std::min<size_t>(n, 4096);
  }
  for (size_t got; (got = resampler_drain(r, &o)) > 0;) out.insert(out.end(), o, o + 2 * got);
  resampler_free(r);
  return out;
}

std::vector<int32_t> sine(int rate, double hz, double level, size_t frames) {
  std::vector<int32_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    double phase = std::fmod(hz * static_cast<double>(i), rate) / rate;
    auto s = static_cast<int32_t>(std::lrint(level * 2147483648.0 * std::sin(2 * M_PI * phase)));
    v[2 * i] = s;
    v[2 * i + 1] = -s;
  }
  return v;
}

TEST(Resampler, DrainEndsAtExactlyTheScaledLength) {
  struct Case {
    int from, to;
    size_t frames;
    size_t want;
  };
  const Case cases[] = {
      {44100, 96000, 10000, 21769},   // 21768.7
      {44100, 48000, 44100, 48000},
      {44100, 48000, 12345, 13437},   // 13436.7
      {96000, 44100, 100001, 45938},  // 45938.0
      {192000, 44100, 7, 2},          // 1.6
      {48000, 192000, 4096 * 3 + 1, 49156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "->" << c.to << " " << c.frames);
    std::vector<int32_t> out = resample(sine(c.from, 997, 0.25, c.frames), c.from, c.to, 1000);
    EXPECT_EQ(out.size() / 2, c.want);
  }
  EXPECT_EQ(resample(sine(44100, 1000, 0.5, 10000), 44100, 96000).size() / 2, 21769u);
}

TEST(Resampler, SineKeepsFrequencyLevelAndTiming) {
  const size_t frames = 44100;
  std::vector<int32_t> out = resample(sine(44100, 1000, 0.5, frames), 44100, 48000);
  ASSERT_EQ(out.size() / 2, 48000u);
  std::vector<int32_t> ideal = sine(48000, 1000, 0.5, 48000);
  // Away from the edges (where the filter sees the start and end of the signal) the
  // output is the same sine sampled at 48 kHz.
  double worst = 0;
  for (size_t i = 2000; i < 46000; ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(out[2 * i]) - ideal[2 * i]));
    ASSERT_EQ(out[2 * i + 1], -out[2 * i]) << i;
  }
  EXPECT_LT(worst / 2147483648.0, 1e-7);  // below -140 dB of full scale
}

TEST(Resampler, OutputSamplesRoundAndClip) {
  struct Case {
    double y;
    int32_t want;
  };
  const Case cases[] = {
      {1.0, 2147483647},         {1.5, 2147483647},     {-1.0, -2147483647 - 1},
      {-3.0, -2147483647 - 1},   {0.0, 0},              {2.5 / 2147483648.0, 2},
      {3.5 / 2147483648.0, 4},   {-2.5 / 2147483648.0, -2}, {0.25, 536870912},
  };
  for (const Case& c : cases) EXPECT_EQ(resampler_to_int32(c.y), c.want) << c.y;
}

TEST(Resampler, FullScaleClipsInsteadOfWrapping) {
  // Full-scale DC overshoots at the start (the filter rings) and sits at full scale in
  // the middle; clipped samples keep their sign.
  for (int32_t level : {2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(level);
    std::vector<int32_t> in(2 * 20000, level);
    std::vector<int32_t> out = resample(in, 44100, 96000);
    ASSERT_EQ(out.size() / 2, 43537u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i] > 0, level > 0) << i;
    for (size_t i = 2 * 5000; i < 2 * 38000; ++i) ASSERT_NEAR(out[i], level, 64.0) << i;
  }
}

// The converter at the resampler's quality on the whole track at once, interleaved doubles
// at full scale 1.0, flushed, each sample then rounded and clipped: what the resampler
// must hand out, whatever its block sizes, its own scale and its wide conversions.
std::vector<int32_t> direct(const std::vector<int32_t>& in, int from, int to) {
  const size_t frames = in.size() / 2;
  std::vector<double> x(in.size());
  for (size_t i = 0; i < in.size(); ++i) x[i] = in[i] / 2147483648.0;
  const auto want = static_cast<size_t>(std::llround(static_cast<double>(frames) * to / from));
  std::vector<double> y(2 * (want + 64));
  soxr_quality_spec_t q = resampler_quality();
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(from, to, 2, nullptr, &io, &q, &rt);
  size_t got = 0, idone = 0, odone = 0;
  soxr_process(s, x.data(), frames, &idone, y.data(), want + 64, &odone);
  got += odone;
  do {
    soxr_process(s, nullptr, 0, nullptr, y.data() + 2 * got, want + 64 - got, &odone);
    got += odone;
  } while (odone > 0 && got < want + 64);
  soxr_delete(s);
  EXPECT_EQ(idone, frames);
  EXPECT_GE(got, want);
  std::vector<int32_t> out(2 * want);
  for (size_t i = 0; i < out.size(); ++i) out[i] = resampler_to_int32(y[i]);
  return out;
}

TEST(Resampler, SamplesAreTheConvertersOwnHoweverTheTrackIsFed) {
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  // Full-scale noise overshoots and clips in both directions; a full-scale square rings
  // past both ends; a signal of a few steps of the last bit stays far below them. Odd
  // lengths leave tails for the narrow paths of every conversion.
  std::vector<int32_t> noise(2 * 9001), square(2 * 7777), faint(2 * 5003);
  for (auto& v : noise) v = static_cast<int32_t>(next() & 0xFFFFFF00u);
  for (size_t i = 0; i < square.size() / 2; ++i) {
    square[2 * i] = (i / 150) % 2 ? 2147483647 : -2147483647 - 1;
    square[2 * i + 1] = -1 - square[2 * i];
  }
  for (auto& v : faint) v = static_cast<int32_t>(next() % 7) - 3;
  struct Case {
    const char* signal;
    const std::vector<int32_t>* in;
    int from, to;
    size_t chunk;
  };
  const Case cases[] = {
      {"noise", &noise, 44100, 48000, 4096},  {"noise", &noise, 44100, 96000, 1000},
      {"noise", &noise, 44100, 192000, 333},  {"noise", &noise, 96000, 44100, 4096},
      {"noise", &noise, 192000, 44100, 777},  {"square", &square, 44100, 192000, 4096},
      {"square", &square, 48000, 44100, 1001}, {"faint", &faint, 44100, 88200, 4096},
      {"faint", &faint, 88200, 44100, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signal << " " << c.from << "->" << c.to << " in pieces of " << c.chunk);
    const std::vector<int32_t> want = direct(*c.in, c.from, c.to);
    const std::vector<int32_t> got = resample(*c.in, c.from, c.to, c.chunk);
    ASSERT_EQ(got.size(), want.size());
    size_t first = 0;
    while (first < got.size() && got[first] == want[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first differing sample " << first << ": " << got[first] << " instead of "
                                 << want[first];
  }
}

TEST(Resampler, RefusesRatesThatAreNotPositive) {
  EXPECT_EQ(resampler_create(0, 48000, 4096), nullptr);
  EXPECT_EQ(resampler_create(44100, -1, 4096), nullptr);
  EXPECT_EQ(resampler_create(44100, 48000, 0), nullptr);
}

}  // namespace
