#include "renderer/audio/decoders/dsd_to_pcm.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int kTables = 6;
constexpr int kFifoMask = 15;

// Taps the filter must keep as they are: the first eight, h13 and the last two.
struct FixedTap {
  int index;
  double value;
};
constexpr FixedTap kFixedTaps[] = {
    {0, 0.09950731974056658},  {1, 0.09562845727714668},  {2, 0.08819647126516944},
    {3, 0.07782552527068175},  {4, 0.06534876523171299},  {5, 0.05172629311427257},
    {6, 0.0379429484910187},   {7, 0.02490921351762261},  {13, -0.01139427235000863},
    {46, 1.244182214744588e-07}, {47, 3.130441005359396e-08},
};
constexpr double kHalfSum = 0.4999984788735645;

// The design band edges as fractions of the DSD rate: at DSD64 a pass band to 20 kHz and a
// stop band from 282.24 kHz (0.8 of the 8:1 output rate, so what folds back lands above
// 70 kHz, far from the audio band), with their weights.
constexpr double kPassEdge = 20000.0 / 2822400.0;
constexpr double kStopEdge = 282240.0 / 2822400.0;
constexpr double kPassWeight = 100.0;
constexpr double kStopWeight = 1.0;

double g_h[kDsdFilterHalf];
uint8_t g_reverse[256];
float g_tables[kTables][256];
std::once_flag g_once;

// Integral over [f1, f2] of cos(w f).
double cos_integral(double w, double f1, double f2) {
  if (w == 0) return f2 - f1;
  return (std::sin(w * f2) - std::sin(w * f1)) / w;
}

// Integral of c_j c_k over the weighted bands, with c_k(f) = 2 cos(2 pi f (k + 1/2)), the
// contribution of tap pair k to the zero-phase response.
double gram(int j, int k) {
  const double pi2 = 2 * M_PI;
  double d = pi2 * (j - k), s = pi2 * (j + k + 1);
  auto band = [&](double f1, double f2) { return 2 * (cos_integral(d, f1, f2) + cos_integral(s, f1, f2)); };
  return kPassWeight * band(0, kPassEdge) + kStopWeight * band(kStopEdge, 0.5);
}

// The taps not given are the weighted least-squares fit to a unit pass band and a zero
// stop band, with the given taps held and the half sum held to kHalfSum (Lagrange form),
// solved once by Gaussian elimination.
void design_filter() {
  bool fixed[kDsdFilterHalf] = {};
  double fixed_sum = 0;
  for (const FixedTap& t : kFixedTaps) {
    g_h[t.index] = t.value;
    fixed[t.index] = true;
    fixed_sum += t.value;
  }
  int free_index[kDsdFilterHalf];
  int n = 0;
  for (int k = 0; k < kDsdFilterHalf; ++k)
    if (!fixed[k]) free_index[n++] = k;
  const int m = n + 1;
  double a[kDsdFilterHalf + 1][kDsdFilterHalf + 2] = {};
  for (int r = 0; r < n; ++r) {
    int j = free_index[r];
    for (int c = 0; c < n; ++c) a[r][c] = gram(j, free_index[c]);
    a[r][n] = 1;  // the multiplier of the sum constraint
    double rhs = kPassWeight * 2 * cos_integral(2 * M_PI * (j + 0.5), 0, kPassEdge);
    for (const FixedTap& t : kFixedTaps) rhs -= gram(j, t.index) * t.value;
    a[r][m] = rhs;
  }
  for (int c = 0; c < n; ++c) a[n][c] = 1;
  a[n][m] = kHalfSum - fixed_sum;
  for (int col = 0; col < m; ++col) {
    int pivot = col;
    for (int r = col + 1; r < m; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    for (int c = 0; c <= m; ++c) std::swap(a[col][c], a[pivot][c]);
    for (int r = 0; r < m; ++r) {
      if (r == col || a[r][col] == 0) continue;
      double f = a[r][col] / a[col][col];
      for (int c = col; c <= m; ++c) a[r][c] -= f * a[col][c];
    }
  }
  for (int r = 0; r < n; ++r) g_h[free_index[r]] = a[r][m] / a[r][r];
}

void build_tables() {
  for (int b = 0; b < 256; ++b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r |= uint8_t(0x80 >> i);
    g_reverse[b] = r;
  }
  design_filter();
  for (int t = 0; t < kTables; ++t) {
    for (int e = 0; e < 256; ++e) {
      double acc = 0;
      for (int m = 0; m < 8; ++m) acc += ((e >> (7 - m)) & 1 ? 1.0 : -1.0) * g_h[8 * t + m];
      g_tables[kTables - 1 - t][e] = static_cast<float>(acc);
    }
  }
}

}  // namespace

void dsd2pcm_init_tables() { std::call_once(g_once, build_tables); }

uint8_t dsd_bit_reverse(uint8_t b) {
  dsd2pcm_init_tables();
  return g_reverse[b];
}

const double* dsd2pcm_coefficients() { return g_h; }

void dsd2pcm_reset(Dsd2PcmState* s) {
  std::memset(s->fifo, kDsdIdleByte, sizeof s->fifo);
  s->pos = 0;
}

Dsd2PcmState* dsd2pcm_new() {
  dsd2pcm_init_tables();
  auto* s = new (std::nothrow) Dsd2PcmState;
  if (s) dsd2pcm_reset(s);
  return s;
}

void dsd2pcm_translate(Dsd2PcmState* s, size_t count, const uint8_t* src, ptrdiff_t src_stride, bool lsb_first,
                       float* dst, ptrdiff_t dst_stride) {
  uint32_t p = s->pos;
  for (size_t n = 0; n < count; ++n) {
    uint8_t b = *src;
    s->fifo[p] = lsb_first ? g_reverse[b] : b;
    uint8_t& mirrored = s->fifo[(p - 6) & kFifoMask];
    mirrored = g_reverse[mirrored];
    float y = 0;
    for (uint32_t i = 0; i < kTables; ++i)
      y += g_tables[i][s->fifo[(p - i) & kFifoMask]] + g_tables[i][s->fifo[(p - 11 + i) & kFifoMask]];
    *dst = y;
    dst += dst_stride;
    src += src_stride;
    p = (p + 1) & kFifoMask;
  }
  s->pos = p;
}
