#pragma once
// A single-threaded stand-in for the decoder stage: a decoder reads one in-memory stream,
// handed out in pieces of at most `piece` bytes, and what it writes is checked and dropped.
#include <cstddef>
#include <cstdint>

namespace fuzzstage {

// What a caller takes for granted; a broken promise ends the run as a crash.
inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

void load(const uint8_t* bytes, size_t count, size_t piece);
size_t consumed();
uint64_t frames_written();
uint32_t tracks_started();

}  // namespace fuzzstage
