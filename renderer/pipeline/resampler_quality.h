#pragma once
#include <soxr.h>

// The converter quality the resampler runs at: linear phase, a 2 % transition band ending
// at Nyquist (the -3 dB point lands at 0.98 of Nyquist) and the converter's highest
// precision. The decode benchmark times the converter at this quality too.
inline soxr_quality_spec_t resampler_quality() {
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_32_BITQ, SOXR_LINEAR_PHASE);
  q.precision = 33;
  q.passband_end = 0.964;
  q.stopband_begin = 1.0;
  return q;
}
