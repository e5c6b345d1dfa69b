#include "renderer/pipeline/resampler.h"

#include <soxr.h>

#include "platform/cpu/cpu_placement.h"
#include "renderer/pipeline/resampler_quality.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Full scale of a left-justified 32-bit sample; int32 -> double is exact at this scale.
constexpr double kSampleScale = 2147483648.0;
constexpr double kInverseScale = 1.0 / 2147483648.0;
// How many silent blocks a drain may feed before it gives up.
constexpr int kDrainRuns = 64;
// Frames taken from the converter at a time: 32 KB of doubles, within the first-level cache.
constexpr size_t kOutputPiece = 2048;

// One converter for both channels, each filtered on its own: their filter tables are
// shared, so less of the cache goes to them than with a converter per channel, and the
// samples are the same.
soxr_t make_converter(int source_rate, int destination_rate) {
  soxr_quality_spec_t q = resampler_quality();
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(source_rate, destination_rate, 2, &err, &io, &q, &rt);
  if (err) {
    soxr_delete(s);
    return nullptr;
  }
  return s;
}

#if defined(__x86_64__)
// Four frames a step: left samples to one block, right to the other, as doubles.
// Returns the frames done; the rest go the narrower way.
__attribute__((target("avx2"))) size_t from_frames_avx2(const int32_t* frames, size_t count, double* left,
                                                         double* right) {
  const __m256d inverse = _mm256_set1_pd(kInverseScale);
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // A block handed in may lie in memory rather than in the caches (the decoders' stores
    // bypass them): asked for 4 KB ahead, the frames are there when the loop reaches them.
    if ((i & 7) == 0) _mm_prefetch(reinterpret_cast<const char*>(frames + 2 * i) + 4096, _MM_HINT_T0);
    const __m256i four = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 2 * i)), split);
    _mm256_storeu_pd(left + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(four)), inverse));
    _mm256_storeu_pd(right + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(four, 1)), inverse));
  }
  return i;
}

// Four frames a step: scale, clip, convert (the default rounding: to nearest, ties to
// even, as resampler_to_int32) and interleave.
__attribute__((target("avx2"))) size_t to_frames_avx2(const double* left, const double* right, size_t count,
                                                       int32_t* out) {
  const __m256d scale = _mm256_set1_pd(kSampleScale);
  const __m256d lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d l = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(left + i), scale), lo), hi);
    const __m256d r = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(right + i), scale), lo), hi);
    const __m128i li = _mm256_cvtpd_epi32(l), ri = _mm256_cvtpd_epi32(r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(li, ri));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(li, ri));
  }
  return i;
}
#endif

// Samples of the two channels as interleaved frames: scaled, clipped, converted (the
// default rounding: to nearest, ties to even, as resampler_to_int32).
void to_frames(const double* left, const double* right, size_t count, int32_t* out) {
  size_t i = 0;
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) i = to_frames_avx2(left, right, count, out);
#endif
#ifdef __SSE2__
  // Two frames at a time.
  const __m128d scale = _mm_set1_pd(kSampleScale);
  const __m128d lo = _mm_set1_pd(-2147483648.0), hi = _mm_set1_pd(2147483647.0);
  for (; i + 2 <= count; i += 2) {
    __m128d l = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_loadu_pd(left + i), scale), lo), hi);
    __m128d r = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_loadu_pd(right + i), scale), lo), hi);
    __m128i frames = _mm_unpacklo_epi32(_mm_cvtpd_epi32(l), _mm_cvtpd_epi32(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), frames);
  }
#endif
  for (; i < count; ++i) {
    out[2 * i] = resampler_to_int32(left[i]);
    out[2 * i + 1] = resampler_to_int32(right[i]);
  }
}

// Both channels on count frames from the input blocks; at most limit frames kept. The
// converter hands its output over a piece at a time, each converted to frames while it is
// still in the first-level cache.
size_t run_both(StereoResampler* r, size_t count, uint64_t limit, const int32_t** output) {
  size_t produced = 0, fed = 0;
  for (;;) {
    size_t idone = 0, odone = 0;
    const void* in[2] = {r->left_in.data() + fed, r->right_in.data() + fed};
    void* out[2] = {r->left_out.data(), r->right_out.data()};
    soxr_error_t err = soxr_process(r->converter, in, count - fed, &idone, out, kOutputPiece, &odone);
    if (err) {
      produced = 0;
      break;
    }
    fed += idone;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(odone, limit - produced));
    if (r->output.size() < 2 * (produced + keep)) r->output.resize(2 * (produced + keep) + 2 * kOutputPiece);
    to_frames(r->left_out.data(), r->right_out.data(), keep, r->output.data() + 2 * produced);
    produced += keep;
    // Done once the input is taken and the converter had room to spare.
    if (fed >= count && odone < kOutputPiece) break;
  }
  r->output_frames += produced;
  *output = r->output.data();
  return produced;
}

}  // namespace

int32_t resampler_to_int32(double y) {
  // Clipped to the 32-bit range; adding 1.5 x 2^52 then leaves the value rounded to an
  // integer (to nearest, ties to even) in the low mantissa bits. Branch-free, so the
  // interleaving loop vectorises.
  double v = std::clamp(y * kSampleScale, -2147483648.0, 2147483647.0);
  double t = v + 6755399441055744.0;
  int64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

StereoResampler* resampler_create(int source_rate, int destination_rate, int block_length) {
  if (source_rate <= 0 || destination_rate <= 0 || block_length <= 0) return nullptr;
  soxr_t converter = make_converter(source_rate, destination_rate);
  if (!converter) return nullptr;
  auto* r = new StereoResampler;
  r->converter = converter;
  r->block_length = static_cast<uint32_t>(block_length);
  r->left_in.assign(r->block_length, 0.0);
  r->right_in.assign(r->block_length, 0.0);
  r->left_out.assign(kOutputPiece, 0.0);
  r->right_out.assign(kOutputPiece, 0.0);
  r->ratio = static_cast<double>(destination_rate) / source_rate;
  r->output.assign(2 * (static_cast<size_t>(std::ceil(r->block_length * r->ratio)) + 2 * kOutputPiece), 0);
  return r;
}

size_t resampler_process(StereoResampler* r, const int32_t* frames, size_t count,
                         const int32_t** output) {
  if (count > r->block_length) count = r->block_length;
  size_t i = 0;
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) i = from_frames_avx2(frames, count, r->left_in.data(), r->right_in.data());
#endif
#ifdef __SSE2__
  // Two frames at a time: left samples to one block, right to the other, as doubles.
  const __m128d inverse = _mm_set1_pd(kInverseScale);
  for (; i + 2 <= count; i += 2) {
    const __m128i two = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 2 * i)),
                                          _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_pd(&r->left_in[i], _mm_mul_pd(_mm_cvtepi32_pd(two), inverse));
    _mm_storeu_pd(&r->right_in[i], _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(two, two)), inverse));
  }
#endif
  for (; i < count; ++i) {
    r->left_in[i] = frames[2 * i] * kInverseScale;
    r->right_in[i] = frames[2 * i + 1] * kInverseScale;
  }
  r->input_frames += count;
  return run_both(r, count, UINT64_MAX, output);
}

size_t resampler_drain(StereoResampler* r, const int32_t** output) {
  *output = r->output.data();
  auto target = static_cast<uint64_t>(std::llround(static_cast<double>(r->input_frames) * r->ratio));
  if (r->output_frames >= target) return 0;
  std::fill(r->left_in.begin(), r->left_in.end(), 0.0);
  std::fill(r->right_in.begin(), r->right_in.end(), 0.0);
  for (int run = 0; run < kDrainRuns; ++run) {
    size_t n = run_both(r, r->block_length, target - r->output_frames, output);
    if (n > 0 || r->output_frames >= target) return n;
  }
  return 0;
}

void resampler_free(StereoResampler* r) {
  if (!r) return;
  soxr_delete(r->converter);
  delete r;
}
