#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/bytes/byte_order.h"

// The whole size of an ID3v2 tag whose first bytes are given (header, body and footer):
// the syncsafe size of bytes 6-9 plus the 10 header bytes, plus 10 when the footer flag
// (0x10 in byte 5) is set. 0 when there are fewer than 10 bytes, they do not begin with
// "ID3", or a size byte has its top bit set (no syncsafe number: not a tag to skip).
inline uint64_t id3v2_tag_size(const uint8_t* b, size_t count) {
  constexpr size_t kHeaderBytes = 10;
  if (count < kHeaderBytes || std::memcmp(b, "ID3", 3) != 0) return 0;
  for (size_t i = 6; i < kHeaderBytes; ++i)
    if (b[i] >= 0x80) return 0;
  uint64_t size = uint64_t{syncsafe32(b + 6)} + kHeaderBytes;
  if (b[5] & 0x10) size += kHeaderBytes;
  return size;
}
