/*
 * Decodes one Apple Lossless packet at a time into interleaved stereo, using a configuration
 * parsed beforehand from the stream's cookie. The packet is copied into a zero-padded buffer and
 * walked tag by tag; an audio element is entropy-decoded into residues, run through an adaptive
 * predictor and left in mix_u and mix_v, from which the first playable element is unmixed and
 * written out. The work vectors are sized once from frame_length, so counts read from a packet are
 * checked against it before use. Nothing decoded carries over between packets, so a damaged one
 * leaves the next unaffected.
 */
#include "renderer/audio/decoders/alac_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "shared/bytes/byte_order.h"

namespace {

constexpr size_t kSlackBytes = 8;
// The reader loads five bytes at a time, so the buffer holds a few more zero bytes than
// the slack that reads may run into.
constexpr size_t kBufferSlack = kSlackBytes + 8;
// Bounds what a cookie can make alac_alloc reserve: at this limit the work vectors take 5 * 65536
// * 4 bytes, about 1.3 MB.
constexpr uint32_t kMaxFrameLength = 65536;
constexpr uint32_t kRiceHistoryShift = 9;   // history is kept in units of 1/512
constexpr uint32_t kMaxPrefix = 9;
constexpr uint32_t kZeroRunEscapeBits = 16;
constexpr uint32_t kHistoryClamp = 0xFFFF;

enum ElementTag : uint32_t {
  kSingleChannel = 0,
  kChannelPair = 1,
  kCoupling = 2,
  kLfe = 3,
  kDataStream = 4,
  kProgramConfig = 5,
  kFill = 6,
  kEnd = 7,
};


// MSB-first reader. Reads that run past the packet land in the zero slack and are caught
// by comparing the position with the packet's bit count afterwards; reads past the slack
// return 0 and mark the reader as overrun.
struct BitReader {
  const uint8_t* data;
  size_t bits;  // the packet's own bits
  size_t pos = 0;
  bool overrun = false;

  uint32_t read(uint32_t n) {
    // Without this exit the final shift would be by 64, which is undefined for a 64-bit value.
    if (n == 0) return 0;
    if (pos + n > bits + kSlackBytes * 8) {
      overrun = true;
      pos = bits + kSlackBytes * 8;
      return 0;
    }
    // Up to 32 bits span at most 5 bytes.
    const uint8_t* p = data + (pos >> 3);
    uint64_t window = (uint64_t(p[0]) << 32) | (uint64_t(p[1]) << 24) | (uint64_t(p[2]) << 16) |
                      (uint64_t(p[3]) << 8) | uint64_t(p[4]);
    // The five bytes fill the low 40 bits. Shifting by 24 brings the first byte to the top, and
    // pos & 7 more drops the bits already used. At pos 13 with n = 4 the shift is 29, giving the
    // last three bits of byte 1 and the first bit of byte 2.
    uint32_t v = uint32_t((window << (24 + (pos & 7))) >> (64 - n));
    pos += n;
    return v;
  }
  // Counts leading one-bits, at most `limit`, without consuming them.
  uint32_t peek_ones(uint32_t limit) {
    uint32_t count = 0;
    size_t at = pos;
    while (count < limit && at < bits + kSlackBytes * 8 && ((data[at >> 3] >> (7 - (at & 7))) & 1)) {
      ++count;
      ++at;
    }
    return count;
  }
  void skip(size_t n) {
    pos += n;
    // Clamping keeps later reads inside the buffer. The flag stays set even if pos is moved back
    // afterwards, so past_end() still reports the overrun.
    if (pos > bits + kSlackBytes * 8) {
      overrun = true;
      pos = bits + kSlackBytes * 8;
    }
  }
  bool past_end() const { return overrun || pos > bits; }
};

// Takes widths from 1 to 32 and discards the bits above them: with bits = 16, 0xFFFE becomes -2.
int32_t sign_extend(int32_t v, uint32_t bits) {
  uint32_t shift = 32 - bits;
  return int32_t(uint32_t(v) << shift) >> shift;
}

// __builtin_clz is undefined for zero, and the zero-run code does pass a history of 0.
uint32_t leading_zeros(uint32_t v) { return v == 0 ? 32 : uint32_t(__builtin_clz(v)); }

// The adaptive Golomb-Rice value of the residue coder.
uint32_t rice_value(BitReader& br, uint32_t k, uint32_t multiplier, uint32_t escape_bits) {
  // Up to eight one-bits closed by a zero are the quotient; nine ones announce a raw value of
  // escape_bits bits. With k = 3 and multiplier 7, the bits 110 101 give 2 * 7 + 5 - 1 = 18.
  uint32_t prefix = br.peek_ones(kMaxPrefix);
  if (prefix >= kMaxPrefix) {
    br.skip(kMaxPrefix);
    return br.read(escape_bits);
  }
  br.skip(prefix + 1);
  if (k <= 1) return prefix;
  uint32_t value = prefix * multiplier;
  uint32_t rem = br.read(k);
  if (rem >= 2) {
    value += rem - 1;
  } else {
    // With k = 3, the bits 110 00x give 14, and x already belongs to the next code, so it is
    // handed back.
    br.pos -= 1;  // a remainder of 0 or 1 takes only k - 1 bits
  }
  return value;
}

// Fills out with exactly count signed residues, or fails. The history is a running measure of
// recent magnitudes that selects the code width, so one misread value upsets the ones after it.
bool alac_rice_decode(BitReader& br, int32_t* out, uint32_t count, uint32_t pb, const AlacConfig& cfg,
                      uint32_t max_width) {
  uint32_t history = cfg.mb;
  const uint32_t kb = cfg.kb;
  const uint32_t kb_mask = (1u << kb) - 1;
  uint32_t zero = 0;
  uint32_t c = 0;
  while (c < count) {
    if (br.past_end()) return false;
    // The base-2 logarithm of the scaled history plus 3, rounded down: a history of 2560 gives 5 +
    // 3 = 8 and k = 3. Adding 3 keeps k at 1 or more.
    uint32_t k = 31 - leading_zeros((history >> kRiceHistoryShift) + 3);
    if (k > kb) k = kb;
    uint32_t n = rice_value(br, k, (1u << k) - 1, max_width);
    uint32_t nd = n + zero;
    // Signs are folded into the low bit: 0, 1, 2, 3, 4 stand for 0, -1, 1, -2, 2.
    out[c++] = (nd & 1) ? -int32_t((nd + 1) >> 1) : int32_t((nd + 1) >> 1);
    history = pb * nd + history - ((pb * history) >> kRiceHistoryShift);
    if (n > kHistoryClamp) history = kHistoryClamp;
    zero = 0;
    // In quiet passages a count of zeros follows the value. The width kz grows as the history
    // falls, from 2 or 3 near the threshold to 8 at a history of 0.
    if (history < 128 && c < count) {
      zero = 1;
      uint32_t kz = leading_zeros(history) - 24 + ((history + 16) >> 6);
      uint32_t run = rice_value(br, kz, ((1u << kz) - 1) & kb_mask, kZeroRunEscapeBits);
      // A run longer than the space left would write past the end of out.
      if (run > count - c) return false;
      for (uint32_t j = 0; j < run; ++j) out[c++] = 0;
      // A shorter run ends because a nonzero value follows, so that value is coded one lower and
      // zero adds the one back. A run of 65535 is the longest the code can express, so another
      // zero may follow it.
      if (run >= 65535) zero = 0;
      history = 0;
    }
  }
  return !br.past_end();
}

// What is left of the residue after coefficient k's adaptation, in 32-bit wrapping
// arithmetic: a damaged packet's sample differences can be large enough to overflow it.
int32_t adapt_step(int32_t left, uint32_t order, int32_t k, int64_t magnitude, uint32_t den_shift) {
  // The weight grows from 1 for the oldest coefficient to order for the newest. A negative
  // magnitude makes the step negative, so the residue climbs towards zero instead of falling.
  const int64_t step = (int64_t(order) - k) * (magnitude >> den_shift);
  return int32_t(uint32_t(left) - uint32_t(step));
}

// residues and out may be the same array, because position j is read before it is written and
// prediction looks back only at finished output. coefs is adapted in place, except for orders 0
// and 31, which never touch it and so allow a null pointer.
void alac_predict(const int32_t* residues, int32_t* out, uint32_t count, int16_t* coefs, uint32_t order,
                  uint32_t chan_bits, uint32_t den_shift) {
  if (count == 0) return;
  out[0] = residues[0];
  if (order == 0) {
    if (out != residues) std::memcpy(out + 1, residues + 1, (count - 1) * sizeof(int32_t));
    return;
  }
  // Order 31 is not a filter length but a plain running sum of the residues.
  if (order == 31) {
    int32_t prev = out[0];
    for (uint32_t j = 1; j < count; ++j) {
      prev = sign_extend(int32_t(uint32_t(residues[j]) + uint32_t(prev)), chan_bits);
      out[j] = prev;
    }
    return;
  }
  const int32_t den_half = den_shift ? int32_t(1) << (den_shift - 1) : 0;
  // The filter needs order + 1 earlier samples, so the first ones are coded as differences from
  // their neighbour. The limit covers packets shorter than that.
  const uint32_t seed = order + 1 < count ? order + 1 : count;
  for (uint32_t j = 1; j < seed; ++j)
    out[j] = sign_extend(int32_t(uint32_t(residues[j]) + uint32_t(out[j - 1])), chan_bits);
  for (uint32_t j = order + 1; j < count; ++j) {
    const int32_t* prev = out + j - 1;  // prev[-k]: k samples before the newest
    // The filter works on differences from this sample, the one just before its window, and adds
    // it back at the end.
    const int32_t top = out[j - order - 1];
    // 32-bit wrapping arithmetic, as every encoder's own reconstruction does it.
    uint32_t sum = 0;
    for (uint32_t k = 0; k < order; ++k)
      sum += uint32_t(int32_t(coefs[k])) * (uint32_t(prev[-int32_t(k)]) - uint32_t(top));
    int32_t del = residues[j];
    int32_t del0 = del;
    // den_half rounds to nearest. With order 1, a coefficient of 512, den_shift 9, top 100 and a
    // newest sample of 110, the sum is 5120 and pred is 10, which predicts 110 again.
    int32_t pred = int32_t(sum + uint32_t(den_half)) >> den_shift;
    out[j] = sign_extend(int32_t(uint32_t(del) + uint32_t(top) + uint32_t(pred)), chan_bits);
    // Sign-sign adaptation, oldest sample first, until the residue is accounted for.
    if (del0 > 0) {
      for (int32_t k = int32_t(order) - 1; k >= 0; --k) {
        int32_t dd = int32_t(uint32_t(top) - uint32_t(prev[-k]));
        int32_t sgn = (dd > 0) - (dd < 0);
        coefs[k] = int16_t(coefs[k] - sgn);
        del0 = adapt_step(del0, order, k, sgn * int64_t(dd), den_shift);
        if (del0 <= 0) break;
      }
    } else if (del0 < 0) {
      for (int32_t k = int32_t(order) - 1; k >= 0; --k) {
        int32_t dd = int32_t(uint32_t(top) - uint32_t(prev[-k]));
        int32_t sgn = (dd > 0) - (dd < 0);
        coefs[k] = int16_t(coefs[k] + sgn);
        // The shift in adapt_step rounds negative magnitudes downwards, so a difference of 5 at
        // den_shift 1 counts as 3 here but as 2 in the positive branch. Merging the branches
        // through an absolute value would change the decoded samples.
        del0 = adapt_step(del0, order, k, -sgn * int64_t(dd), den_shift);
        if (del0 >= 0) break;
      }
    }
  }
}

struct ChannelParams {
  uint32_t mode, den_shift, pb_factor, order;
  // The order is a five-bit field, so at most 31 entries are filled.
  int16_t coefs[32];
};

// One single-channel (channels = 1) or channel-pair (channels = 2) element into mix_u
// (and mix_v). Returns the element's sample count, or -1.
int32_t alac_decode_element(AlacDecoder* d, BitReader& br, uint32_t channels, uint32_t* mix_bits_out,
                            int32_t* mix_res_out, uint32_t* shifted_bits_out) {
  const AlacConfig& cfg = d->config;
  br.read(4);  // element instance tag
  if (br.read(12) != 0) return -1;
  uint32_t header = br.read(4);
  bool partial = (header >> 3) & 1;
  uint32_t bytes_shifted = (header >> 1) & 3;
  bool escape = header & 1;
  if (bytes_shifted == 3) return -1;
  uint32_t shifted_bits = bytes_shifted * 8;
  if (shifted_bits >= cfg.bit_depth) return -1;
  // A pair gets one more bit because a difference of two samples needs it: 16-bit stereo is coded
  // in 17 bits. A 32-bit pair with no shifted bytes would need 33 and is refused.
  uint32_t chan_bits = cfg.bit_depth - shifted_bits + (channels - 1);
  if (chan_bits > 32) return -1;

  uint32_t count = cfg.frame_length;
  if (partial) {
    count = (br.read(16) << 16) | br.read(16);
    // The work buffers hold frame_length samples per channel, so a larger count would overrun
    // them.
    if (count > cfg.frame_length) return -1;
  }
  if (br.past_end()) return -1;
  int32_t* mix[2] = {d->mix_u.data(), d->mix_v.data()};
  uint32_t mix_bits = 0;
  int32_t mix_res = 0;

  if (escape) {
    // Verbatim samples are written at the stream's bit depth, with no mixing or shift.
    uint32_t bits = cfg.bit_depth;
    // The size is checked before the loop, so a truncated packet is refused without reading any
    // samples.
    if (br.pos + size_t(count) * channels * bits > br.bits) return -1;
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t ch = 0; ch < channels; ++ch) mix[ch][i] = sign_extend(int32_t(br.read(bits)), bits);
    shifted_bits = 0;
  } else {
    mix_bits = br.read(8);
    mix_res = int8_t(br.read(8));
    // The unmix shifts a 32-bit product: a larger shift means nothing, the packet is damaged.
    if (mix_bits > 31) return -1;
    ChannelParams params[2];
    for (uint32_t ch = 0; ch < channels; ++ch) {
      ChannelParams& p = params[ch];
      uint32_t b = br.read(8);
      p.mode = b >> 4;
      p.den_shift = b & 15;
      b = br.read(8);
      p.pb_factor = b >> 5;
      p.order = b & 31;
      for (uint32_t i = 0; i < p.order; ++i) p.coefs[i] = int16_t(br.read(16));
    }
    // The low bytes split off the samples are stored ahead of the residues. Their place is noted
    // and skipped now, then read once the residues show where the element ends.
    size_t shift_pos = br.pos;
    if (shifted_bits) br.skip(size_t(count) * channels * shifted_bits);
    if (br.past_end()) return -1;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      ChannelParams& p = params[ch];
      uint32_t pb = cfg.pb * p.pb_factor / 4;
      if (!alac_rice_decode(br, d->predictor.data(), count, pb, cfg, chan_bits)) return -1;
      // A nonzero mode adds a running-sum pass in place before the real predictor. The predictor
      // buffer is free again for the next channel once its result is in mix.
      if (p.mode != 0) alac_predict(d->predictor.data(), d->predictor.data(), count, nullptr, 31, chan_bits, 0);
      alac_predict(d->predictor.data(), mix[ch], count, p.coefs, p.order, chan_bits, p.den_shift);
    }
    if (shifted_bits) {
      size_t end = br.pos;
      br.pos = shift_pos;
      for (uint32_t i = 0; i < count; ++i)
        for (uint32_t ch = 0; ch < channels; ++ch) d->shift_bits[i * 2 + ch] = br.read(shifted_bits);
      // Parsing must resume after the residues, not after the low bytes just read.
      br.pos = end;
    }
  }
  if (br.past_end()) return -1;
  *mix_bits_out = mix_bits;
  *mix_res_out = mix_res;
  *shifted_bits_out = shifted_bits;
  return int32_t(count);
}

}  // namespace

// Accepts the bare 24-byte configuration or one wrapped in "frma" and "alac" atoms. A valid bare
// one can't be taken for an atom, as its byte 4 is the version, which has to be 0. config is
// written only on success.
bool alac_parse_cookie(const uint8_t* cookie, size_t length, AlacConfig* config) {
  if (!cookie || !config) return false;
  const uint8_t* p = cookie;
  size_t left = length;
  while (left >= 12) {
    if (std::memcmp(p + 4, "frma", 4) == 0) {
      uint32_t size = be32(p);
      if (size < 8 || size > left) return false;
      p += size;
      left -= size;
    } else if (std::memcmp(p + 4, "alac", 4) == 0) {
      p += 12;
      left -= 12;
    } else {
      break;
    }
  }
  if (left < 24) return false;
  AlacConfig c;
  c.frame_length = be32(p);
  c.compatible_version = p[4];
  c.bit_depth = p[5];
  c.pb = p[6];
  c.mb = p[7];
  c.kb = p[8];
  c.channels = p[9];
  c.max_run = be16(p + 10);
  c.max_frame_bytes = be32(p + 12);
  c.avg_bit_rate = be32(p + 16);
  c.sample_rate = be32(p + 20);
  bool depth_ok = c.bit_depth == 16 || c.bit_depth == 20 || c.bit_depth == 24 || c.bit_depth == 32;
  // Decoding relies on these ranges: kb is used as a shift count, and the bit depth sets both the
  // sample widths and the final justification.
  if (c.compatible_version != 0 || c.frame_length < 1 || c.frame_length > kMaxFrameLength || !depth_ok ||
      c.channels < 1 || c.channels > 8 || c.kb < 1 || c.kb > 31)
    return false;
  *config = c;
  return true;
}

AlacDecoder* alac_alloc(const AlacConfig& config) {
  AlacDecoder* d = new (std::nothrow) AlacDecoder;
  if (!d) return nullptr;
  try {
    d->config = config;
    d->mix_u.assign(config.frame_length, 0);
    d->mix_v.assign(config.frame_length, 0);
    d->predictor.assign(config.frame_length, 0);
    d->shift_bits.assign(size_t(config.frame_length) * 2, 0);
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  return d;
}

void alac_free(AlacDecoder* decoder) { delete decoder; }

// frames_out must have room for frame_length * 2 samples, since a packet's count is held to
// frame_length but not to the size of the caller's buffer.
int32_t alac_decode_packet(AlacDecoder* d, const uint8_t* packet, size_t length, int32_t* frames_out) {
  if (!d || !packet || length == 0) return -1;
  try {
    d->packet.resize(length + kBufferSlack);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(d->packet.data(), packet, length);
  // The buffer is reused, so bytes of an earlier, longer packet could otherwise show up where the
  // reader expects zeros.
  std::memset(d->packet.data() + length, 0, kBufferSlack);
  BitReader br{d->packet.data(), length * 8};

  const AlacConfig& cfg = d->config;
  const uint32_t justify = 32 - cfg.bit_depth;
  int32_t frames = -1;
  uint32_t channels_done = 0;

  // Writes the element just decoded into the output, left-justified with shifted bits below.
  auto emit = [&](uint32_t count, bool pair, uint32_t mix_bits, int32_t mix_res, uint32_t shifted) {
    const int32_t* u = d->mix_u.data();
    const int32_t* v = d->mix_v.data();
    const uint32_t* sb = d->shift_bits.data();
    for (uint32_t i = 0; i < count; ++i) {
      int32_t l, r;
      if (!pair) {
        l = r = u[i];
      } else if (mix_res != 0) {
        // Undoes the encoder's mix, right channel first because left is built on it. With mix_bits
        // 1 and mix_res 1, u = 7 and v = 6 give r = 7 - 3 = 4 and l = 6 + 4 = 10.
        r = int32_t(uint32_t(u[i]) - uint32_t(int32_t((int64_t(mix_res) * v[i]) >> mix_bits)));
        l = int32_t(uint32_t(v[i]) + uint32_t(r));
      } else {
        l = u[i];
        r = v[i];
      }
      uint32_t lu = uint32_t(l), ru = uint32_t(r);
      if (shifted) {
        lu = (lu << shifted) | sb[i * 2 + 0];
        // A single-channel element fills only the even slots, so both outputs take their low bits
        // from there.
        ru = (ru << shifted) | sb[i * 2 + (pair ? 1 : 0)];
      }
      frames_out[i * 2] = int32_t(lu << justify);
      frames_out[i * 2 + 1] = int32_t(ru << justify);
    }
    frames = int32_t(count);
  };

  for (;;) {
    // The min keeps the unsigned subtraction from wrapping. A tail shorter than a tag ends the
    // packet normally.
    if (br.bits - std::min(br.pos, br.bits) < 3) break;
    uint32_t tag = br.read(3);
    switch (tag) {
      case kSingleChannel:
      case kLfe: {
        uint32_t mb, sh;
        int32_t mr;
        int32_t n = alac_decode_element(d, br, 1, &mb, &mr, &sh);
        if (n < 0) return -1;
        // In a stream with more channels the element is decoded only to move the reader past it;
        // the first channel pair is what gets played.
        if (cfg.channels == 1 && frames < 0) emit(uint32_t(n), false, 0, 0, sh);
        channels_done += 1;
        break;
      }
      case kChannelPair: {
        uint32_t mb, sh;
        int32_t mr;
        int32_t n = alac_decode_element(d, br, 2, &mb, &mr, &sh);
        if (n < 0) return -1;
        if (frames < 0) emit(uint32_t(n), true, mb, mr, sh);
        channels_done += 2;
        break;
      }
      case kDataStream: {
        br.read(4);
        bool align = br.read(1);
        uint32_t count = br.read(8);
        if (count == 255) count += br.read(8);
        if (align) br.skip((8 - (br.pos & 7)) & 7);
        br.skip(size_t(count) * 8);
        break;
      }
      case kFill: {
        uint32_t count = br.read(4);
        // The extension byte includes the 15 already counted: 15 followed by 10 means 24 bytes.
        if (count == 15) count += br.read(8) - 1;
        br.skip(size_t(count) * 8);
        break;
      }
      case kEnd:
        return frames;
      default:  // coupling and program-config elements
        return -1;
    }
    if (br.past_end()) return -1;
    // An end tag isn't required once the configured channels have been seen. If none of the
    // elements could be played, frames is still -1.
    if (channels_done >= cfg.channels) break;
  }
  return frames;
}
