// Fuzz entry for the MP4 index parser and the ALAC decoder. The first byte picks what
// the rest is: 0 a file whose top-level moov and moof boxes are parsed, 1 an ALAC cookie
// of 24 bytes followed by packets, each led by a 16-bit length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "renderer/audio/decoders/alac_decoder.h"
#include "renderer/audio/decoders/mp4_index.h"
#include "shared/bytes/byte_order.h"

namespace {


void fuzz_boxes(const uint8_t* d, size_t n) {
  Mp4Track track{};
  bool have_track = false;
  std::vector<Mp4FragmentSample> list(1024);
  size_t pos = 0;
  while (pos + 8 <= n) {
    uint64_t size = be32(d + pos);
    if (size == 0) size = n - pos;
    if (size < 8 || size > n - pos) break;
    const uint8_t* payload = d + pos + 8;
    size_t len = size_t(size - 8);
    if (std::memcmp(d + pos + 4, "moov", 4) == 0 && !have_track) {
      const char* reason = nullptr;
      have_track = mp4_parse_moov(payload, len, &track, &reason);
      if (have_track && track.table.sample_count) {
        // Every lookup the demuxer makes must stay inside the table.
        uint32_t last = track.table.sample_count - 1;
        volatile uint64_t sink = track.table.offsets[last] + track.table.sizes[last];
        sink = mp4_sample_time(&track.table, last) + mp4_sample_duration(&track.table, last + 5);
        (void)sink;
      }
    } else if (std::memcmp(d + pos + 4, "moof", 4) == 0) {
      Mp4Track any{};
      mp4_parse_fragment(payload, len, pos, have_track ? &track : &any, list.data(), uint32_t(list.size()));
    }
    pos += size_t(size);
  }
  if (have_track) mp4_clear_track(&track);
  uint32_t ot, rate, ch;
  aac_parse_asc(d, n, &ot, &rate, &ch);
}

void fuzz_alac(const uint8_t* d, size_t n) {
  if (n < 24) return;
  AlacConfig cfg;
  if (!alac_parse_cookie(d, 24, &cfg)) return;
  if (cfg.frame_length > 16384) cfg.frame_length = 16384;  // keep each run quick
  AlacDecoder* dec = alac_alloc(cfg);
  if (!dec) return;
  std::vector<int32_t> frames(size_t(cfg.frame_length) * 2);
  size_t pos = 24;
  while (pos + 2 <= n) {
    size_t len = (size_t(d[pos]) << 8) | d[pos + 1];
    pos += 2;
    if (len > n - pos) len = n - pos;
    int32_t got = alac_decode_packet(dec, d + pos, len, frames.data());
    if (got > int32_t(cfg.frame_length)) __builtin_trap();
    pos += len;
  }
  alac_free(dec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) fuzz_alac(data + 1, size - 1);
  else fuzz_boxes(data + 1, size - 1);
  return 0;
}
