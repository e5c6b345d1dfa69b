#pragma once
#include <cstdint>
#include <cstring>

#include "shared/bytes/byte_order.h"

// Small helpers of the header and tag readers; the byte-order readers come from
// shared/bytes.
namespace library {

inline bool is_id(const uint8_t* p, const char* id4) { return std::memcmp(p, id4, 4) == 0; }

// a + b, stopping at the largest value instead of wrapping.
inline uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace library
