/*
 * Chooses the sample format in which a track is opened on an output device. The bit depths allowed
 * by the policy are narrowed to those known to work, ordered by preference and then passed one by
 * one to the caller's test, and the first accepted format wins. The shorter out_negotiate overload
 * takes the track and device facts from g_sink and forwards to the full one.
 */
#include "renderer/audio/output/format_negotiation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "renderer/base/buffer_log.h"
#include "renderer/pipeline/output_sink.h"

int out_bit_candidates(uint32_t cap, bool native, uint32_t native_bits, const uint32_t* known,
                       uint32_t out[3]) {
  // A cap of 0 means no limit was set.
  if (cap == 0) cap = 32;
  uint32_t list[3];
  int n = 0;
  for (uint32_t d : kProbeDepths)
    if (d <= cap) list[n++] = d;
  // A cap below the smallest probe depth is itself tried, so there is at least one candidate.
  if (n == 0) list[n++] = cap;

  if (known && known[0] != 0) {
    uint32_t kept[3];
    int k = 0;
    for (int i = 0; i < n; ++i) {
      for (const uint32_t* p = known; *p; ++p) {
        if (*p == list[i]) {
          kept[k++] = list[i];
          break;
        }
      }
    }
    // Known depths may narrow the list but not empty it: if none of them matches, the original
    // candidates stay.
    if (k > 0) {
      std::copy(kept, kept + k, list);
      n = k;
    }
  }

  // Nearest to the native depth first, the larger on a tie; else largest first.
  auto before = [&](uint32_t a, uint32_t b) {
    // With a native depth of 20, candidates 16 and 24 are both 4 away, so 24 goes first.
    if (native && native_bits != 0) {
      long da = std::labs(static_cast<long>(a) - static_cast<long>(native_bits));
      long db = std::labs(static_cast<long>(b) - static_cast<long>(native_bits));
      if (da != db) return da < db;
    }
    return a > b;
  };
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && before(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
  std::copy(list, list + n, out);
  return n;
}

bool out_negotiate(uint32_t source_bits, bool dop, const uint32_t* supported_bits,
                   uint32_t rate, const BitDepthPolicy& policy,
                   const FormatSupportTable& table, const FormatTest& test,
                   const char* device, WaveFormat& format_out, uint32_t& bits_out) {
  uint32_t cap, native_bits;
  if (dop) {
    // DoP is ranked as a 24-bit source. It may go up to 32 only when native mode is off and the
    // policy's maximum is 32.
    native_bits = 24;
    cap = (!policy.native && policy.max_valid_bits == 32) ? 32 : 24;
  } else {
    cap = static_cast<uint32_t>(policy.max_valid_bits);
    native_bits = source_bits;
  }

  // The fourth slot is never filled, so the list stays zero-terminated even with three depths.
  uint32_t known[4] = {0, 0, 0, 0};
  // A filled table takes precedence over supported_bits. If it has no row for this rate, known
  // stays empty and the candidates are not narrowed.
  if (table.count > 0) {
    int k = 0;
    for (int i = 0; i < table.count && k < 3; ++i) {
      if (table.rate[i] != rate) continue;
      if (std::find(known, known + k, table.valid_bits[i]) == known + k)
        known[k++] = table.valid_bits[i];
    }
  } else if (supported_bits) {
    for (int i = 0; i < 3 && supported_bits[i]; ++i) known[i] = supported_bits[i];
  }

  uint32_t cand[3] = {0, 0, 0};
  const int n = out_bit_candidates(cap, policy.native, native_bits, known, cand);

  char cap_text[16], native_text[16];
  if (cap == 0) std::snprintf(cap_text, sizeof cap_text, "auto");
  else std::snprintf(cap_text, sizeof cap_text, "%u", cap);
  if (dop) std::snprintf(native_text, sizeof native_text, "DSD");
  else std::snprintf(native_text, sizeof native_text, "%u", source_bits);
  BUF_LOG_INFO("bit depth decision: mode=%s cap=%s native=%s rate=%u known-at-rate=%u,%u,%u -> "
              "trying %u,%u,%u",
              policy.native ? "native" : "always-max", cap_text, native_text, rate, known[0],
              known[1], known[2], cand[0], cand[1], cand[2]);

  for (int c = 0; c < n; ++c) {
    const uint32_t b = cand[c];
    WaveFormat f;
    bool ok = false;
    if (b == 32) {
      out_fill_format(f, rate, 32, false);
      ok = test(f);
    } else {
      int entry = -1;
      for (int i = 0; i < table.count; ++i) {
        if (table.rate[i] == rate && table.valid_bits[i] == b) {
          entry = i;
          break;
        }
      }
      // A probed entry with exactly one container known to work tests only that one.
      if (entry >= 0 && (table.packed_ok[entry] != 0) != (table.padded_ok[entry] != 0)) {
        out_fill_format(f, rate, b, table.packed_ok[entry] != 0);
        ok = test(f);
      } else {
        // With no table row, or one where both or neither container worked, packed is tried first
        // and padded only if that is refused.
        out_fill_format(f, rate, b, true);
        ok = test(f);
        if (!ok) {
          out_fill_format(f, rate, b, false);
          ok = test(f);
        }
      }
    }
    // The outputs are written only here, so after a false return the caller's values are
    // unchanged.
    if (ok) {
      format_out = f;
      bits_out = b;
      if (b != cand[0])
        BUF_LOG_WARN("%u valid bits requested but not supported on %s - using %u instead", cand[0],
                    device, b);
      return true;
    }
  }
  return false;
}

bool out_negotiate(uint32_t rate, const BitDepthPolicy& policy, const FormatSupportTable& table,
                   const FormatTest& test, const char* device, WaveFormat& format_out,
                   uint32_t& bits_out) {
  // Written once per track before the format event; the render thread opens after it.
  return out_negotiate(g_sink.next_bits, g_sink.next_dop != 0, g_sink.supported_bits, rate,
                       policy, table, test, device, format_out, bits_out);
}
