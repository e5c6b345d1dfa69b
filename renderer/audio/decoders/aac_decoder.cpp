/*
 * Turns AAC packets into interleaved stereo 32-bit samples through the platform's AAC transform.
 * Creating a decoder sets the input format and then picks an output format; after that, packets
 * are fed in and whatever the transform has ready is drained into the frames buffer. Feeding and
 * ending both clear that buffer first, so its content must be used before the next call. One frame
 * is two values, left and right, whatever the channel count of the stream.
 */
#include "renderer/audio/decoders/aac_decoder.h"

#include <cstring>

#include "platform/aac/aac_transform.h"

namespace {

bool aac_set_output_type(AacDecoder* d) {
  int best_score = 0;
  platform::AacOutputType best{};
  for (const auto& t : platform::aac_transform_output_types(d->transform)) {
    // Float beats 16-bit and, within each, stereo beats other layouts: 4, 3, 2, 1. On a tie the
    // first one offered stays.
    int score = t.is_float ? (t.channels == 2 ? 4 : 3) : (t.channels == 2 ? 2 : 1);
    if (score > best_score) {
      best_score = score;
      best = t;
    }
  }
  if (best_score == 0 || !platform::aac_transform_set_output(d->transform, best)) return false;
  d->float_output = best.is_float;
  if (best.rate) d->output_rate = best.rate;
  d->output_channels = best.channels ? best.channels : 2;
  return true;
}

bool aac_drain(AacDecoder* d) {
  for (;;) {
    d->raw.clear();
    platform::AacStatus s = platform::aac_transform_process_output(d->transform, d->raw);
    if (s == platform::AacStatus::kNeedMoreInput) return true;
    if (s == platform::AacStatus::kStreamChange) {
      // The new format can change sample size and channel count, which is why both are read again
      // for each block.
      if (!aac_set_output_type(d)) return false;
      continue;
    }
    if (s != platform::AacStatus::kOk) return false;
    const size_t sample_bytes = d->float_output ? 4 : 2;
    const uint32_t ch = d->output_channels ? d->output_channels : 1;
    // 8192 bytes of stereo float are 8192 / (4 * 2) = 1024 frames; an incomplete one at the end is
    // dropped.
    size_t count = d->raw.size() / (sample_bytes * ch);
    size_t at = d->frames.size();
    d->frames.resize(at + count * 2);
    for (size_t i = 0; i < count; ++i) {
      int32_t left, right;
      const uint8_t* p = d->raw.data() + i * sample_bytes * ch;
      if (d->float_output) {
        float l, r;
        std::memcpy(&l, p, 4);
        // Mono goes to both sides; of more than two channels the first two are kept.
        std::memcpy(&r, p + (ch > 1 ? 4 : 0), 4);
        left = aac_float_to_s32(l);
        right = aac_float_to_s32(r);
      } else {
        int16_t l, r;
        std::memcpy(&l, p, 2);
        std::memcpy(&r, p + (ch > 1 ? 2 : 0), 2);
        left = int32_t(uint32_t(int32_t(l)) << 16);
        right = int32_t(uint32_t(int32_t(r)) << 16);
      }
      d->frames[at + 2 * i] = left;
      d->frames[at + 2 * i + 1] = right;
    }
  }
}

}  // namespace

int32_t aac_float_to_s32(float x) {
  double v = double(x) * 2147483648.0;
  // Clamped before the cast, which is undefined out of range: 1.0 scales to 2147483648, one above
  // the maximum.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}

AacDecoder* aac_find_decoder(const uint8_t* asc, size_t length, uint32_t rate, uint32_t channels,
                             std::string* reason) {
  if (!platform::aac_transform_available(reason)) return nullptr;
  platform::AacTransform* t = platform::aac_transform_create(reason);
  if (!t) return nullptr;
  auto* d = new AacDecoder;
  d->transform = t;
  d->output_rate = rate;
  if (!platform::aac_transform_set_input(t, asc, length, rate, channels ? channels : 2) || !aac_set_output_type(d)) {
    // The decoder already owns the transform, so aac_free releases both.
    if (reason) *reason = "the AAC decoder does not accept this stream";
    aac_free(d);
    return nullptr;
  }
  return d;
}

uint32_t aac_output_rate(const AacDecoder* d) { return d->output_rate; }

int32_t aac_feed(AacDecoder* d, const uint8_t* packet, size_t length) {
  d->frames.clear();
  ++d->sample_counter;
  platform::AacStatus s = platform::aac_transform_process_input(d->transform, packet, length);
  // A full transform must give up output before it takes more, so the packet is offered again
  // after a drain.
  if (s == platform::AacStatus::kNotAccepting) {
    if (!aac_drain(d)) return -1;
    s = platform::aac_transform_process_input(d->transform, packet, length);
  }
  if (s != platform::AacStatus::kOk) return 0;  // refused: the packet is skipped
  if (!aac_drain(d)) return -1;
  return int32_t(d->frames.size() / 2);
}

int32_t aac_end(AacDecoder* d) {
  d->frames.clear();
  platform::aac_transform_drain(d->transform);
  // Unlike in aac_feed, a failed drain gives 0 here, not -1.
  if (!aac_drain(d)) return 0;
  return int32_t(d->frames.size() / 2);
}

void aac_free(AacDecoder* d) {
  if (!d) return;
  platform::aac_transform_free(d->transform);
  delete d;
}
