#pragma once
#include <cstdint>

#include "server/library/byte_order.h"
#include "server/library/track_file.h"

namespace library {

// A chunk of a WAVE file as the header and tag readers meet it.
struct WavChunk {
  const uint8_t* id;   // four bytes
  uint64_t payload;    // where its bytes start
  uint32_t raw_size;   // the size its head gives
  // raw_size, or for a data chunk of 0xFFFFFFFF bytes the size a ds64 chunk before it gave
  // (0 without one): an RF64 file's data can outgrow 32 bits.
  uint64_t size;
};

// Walks the chunks after a WAVE file's 12-byte head, each padded to an even length, until
// `max_chunks` were seen, a chunk head would pass the file's end or cannot be read, or
// `visit` returns false.
template <class Visit>
void walk_wav_chunks(const TrackFile& file, uint64_t file_size, int max_chunks, Visit visit) {
  uint64_t ds64_data = 0;
  uint64_t offset = 12;
  for (int n = 0; n < max_chunks && offset + 8 <= file_size; ++n) {
    uint8_t ch[8];
    if (!file.read_at(offset, ch, sizeof ch)) return;
    WavChunk c{ch, offset + 8, le32(ch + 4), le32(ch + 4)};
    if (is_id(ch, "ds64")) {
      uint8_t p[16];
      if (file.read_at(c.payload, p, sizeof p)) ds64_data = le64(p + 8);
    } else if (is_id(ch, "data") && c.raw_size == 0xFFFFFFFFu) {
      c.size = ds64_data;
    }
    if (!visit(c)) return;
    offset = add_sat(add_sat(c.payload, c.size), c.size & 1);
  }
}

}  // namespace library
