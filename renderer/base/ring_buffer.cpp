/*
 * Implements the byte rings that carry stream data, with optional history behind the read position
 * for rewinding. Writers copy into the contiguous free part and then advance the write pointer;
 * readers consume and advance theirs, which also moves the start of the history. Create, destroy,
 * reset and set_history take the ring's lock, while the size queries and advances do not.
 */
#include "renderer/base/ring_buffer.h"

#include <emmintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/memory/memory.h"
#include "renderer/base/buffer_log.h"

RingBuffer g_buffer1;
RingBuffer g_buffer2;

namespace {

// Sums the bytes locked over the life of the process; destroying a ring does not lower it.
std::atomic<uint64_t> g_locked_total{0};
std::atomic<int> g_lock_error{0};

constexpr size_t kNonTemporalBlock = 64;

// Going from offset 90 to offset 10 in a ring of 100 gives -80 + 100 = 20. Equal pointers give 0,
// so a completely full ring would look empty.
uint64_t distance(const RingBuffer* r, const uint8_t* from, const uint8_t* to) {
  return to >= from ? static_cast<uint64_t>(to - from)
                    : static_cast<uint64_t>(to - from) + r->size;
}

uint8_t* wrap_forward(const RingBuffer* r, uint8_t* p, uint64_t n) {
  uint64_t off = static_cast<uint64_t>(p - r->storage) + n;
  // Subtracts the size once only, so n must not exceed the ring's size.
  if (off >= r->size) off -= r->size;
  return r->storage + off;
}

}  // namespace

int ring_create(RingBuffer* ring, uint64_t bytes) {
  // Assigning to a std::thread that is still joinable ends the program, so the earlier one is
  // joined first.
  if (ring->resident.joinable()) ring->resident.join();
  bytes &= ~uint64_t{7};
  if (bytes < kRingMinSize) bytes = kRingMinSize;
  uint8_t* storage = static_cast<uint8_t*>(platform::allocate_pages(bytes));
  if (storage) {
    // Locking makes every page present, which takes about a second per gigabyte: it runs
    // beside the engine's start instead of before its ready. Until it is done a writer
    // may meet a page first and fault it in itself; the render path reads only what a
    // writer has written, so it never faults. Nothing here writes to the pages.
    ring->resident = std::thread([storage, bytes] {
      int lock_error = platform::lock_pages(storage, bytes);
      if (lock_error == 0) {
        g_locked_total += bytes;
      } else {
        g_lock_error = lock_error;
        BUF_LOG_WARN("a buffer of %llu MB could not be reserved (error %d)",
                     static_cast<unsigned long long>(bytes >> 20), lock_error);
        // Without the lock the pages are at least made present, which spares writers the faults.
        platform::populate_pages(storage, bytes);
      }
    });
  }
  std::lock_guard<std::mutex> hold(ring->lock);
  ring->storage = storage;
  ring->read = ring->write = ring->history_start = storage;
  ring->history_size = 0;
  // A failed allocation leaves size 0 and null pointers, and the size queries then answer 0.
  ring->size = storage ? bytes : 0;
  ring->end = storage ? storage + bytes : nullptr;
  return 0;
}

void ring_destroy(RingBuffer* ring) {
  // The thread still works on these pages, so it must end before they are freed.
  if (ring->resident.joinable()) ring->resident.join();
  std::lock_guard<std::mutex> hold(ring->lock);
  if (ring->storage) platform::free_pages(ring->storage, ring->size);
  ring->storage = ring->read = ring->write = ring->end = ring->history_start = nullptr;
  ring->size = ring->history_size = 0;
}

void ring_reset(RingBuffer* ring) {
  std::lock_guard<std::mutex> hold(ring->lock);
  // Empties the ring and its history but keeps the history size.
  ring->read = ring->write = ring->history_start = ring->storage;
}

uint64_t ring_readable(const RingBuffer* ring) {
  if (!ring->storage) return 0;
  return distance(ring, ring->read, ring->write);
}

uint64_t ring_readable_contiguous(const RingBuffer* ring) {
  if (!ring->storage) return 0;
  if (ring->write >= ring->read) return static_cast<uint64_t>(ring->write - ring->read);
  // When the data wraps, this is only the part up to the end; the rest starts at storage and shows
  // after the read pointer has advanced.
  return static_cast<uint64_t>(ring->end - ring->read);
}

uint64_t ring_history_kept(const RingBuffer* ring) {
  if (!ring->storage || ring->history_size == 0) return 0;
  return distance(ring, ring->history_start, ring->read);
}

uint64_t ring_free(const RingBuffer* ring) {
  if (!ring->storage) return 0;
  // History counts as used, so a writer cannot overwrite bytes a rewind may need. The reserve
  // keeps write from catching up with read.
  uint64_t used = ring_readable(ring) + ring_history_kept(ring) + kRingReserve;
  return used >= ring->size ? 0 : ring->size - used;
}

uint64_t ring_writable_contiguous(const RingBuffer* ring) {
  uint64_t f = ring_free(ring);
  uint64_t to_end = ring->storage ? static_cast<uint64_t>(ring->end - ring->write) : 0;
  return f < to_end ? f : to_end;
}

void ring_advance_write(RingBuffer* ring, uint64_t bytes) {
  if (!ring->storage) return;
  ring->write = wrap_forward(ring, ring->write, bytes);
}

void ring_advance_read(RingBuffer* ring, uint64_t bytes) {
  if (!ring->storage) return;
  ring->read = wrap_forward(ring, ring->read, bytes);
  if (ring->history_size == 0) {
    ring->history_start = ring->read;
    return;
  }
  uint64_t behind = distance(ring, ring->history_start, ring->read);
  // With a history size of 1000 and 1500 bytes behind, the start moves forward by 500.
  if (behind > ring->history_size)
    ring->history_start = wrap_forward(ring, ring->history_start, behind - ring->history_size);
}

void ring_set_history(RingBuffer* ring, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(ring->lock);
  bytes &= ~uint64_t{7};
  // History may not squeeze the ring below its minimum size; a ring no larger than that gets none.
  if (ring->size < bytes + kRingMinSize)
    bytes = ring->size > kRingMinSize ? ring->size - kRingMinSize : 0;
  ring->history_start = ring->read;
  ring->history_size = bytes;
}

// The history size stays set, so further reading builds it up again.
void ring_drop_history(RingBuffer* ring) { ring->history_start = ring->read; }

void ring_rewind(RingBuffer* ring, uint64_t bytes) {
  if (!ring->storage) return;
  uint64_t kept = ring_history_kept(ring);
  // Cannot go back past the kept history. The bytes move from history to readable, so the free
  // space stays the same.
  if (bytes > kept) bytes = kept;
  uint64_t off = static_cast<uint64_t>(ring->read - ring->storage);
  ring->read = off >= bytes ? ring->read - bytes : ring->read + ring->size - bytes;
}

uint64_t ring_locked_total() { return g_locked_total; }
int ring_lock_error() { return g_lock_error; }

void stream_copy(void* destination, const void* source, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  // Bytes up to the next 16-byte boundary, which the streaming stores require: an address ending
  // in 5 gives 11, an aligned one 0.
  size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  if (bytes < head + kNonTemporalBlock) {
    std::memcpy(d, s, bytes);
    return;
  }
  std::memcpy(d, s, head);
  d += head;
  s += head;
  bytes -= head;
  while (bytes >= kNonTemporalBlock) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    d += kNonTemporalBlock;
    s += kNonTemporalBlock;
    bytes -= kNonTemporalBlock;
  }
  std::memcpy(d, s, bytes);
  // Streaming stores are weakly ordered; the fence puts them before the write pointer's advance
  // that follows in stream_write.
  _mm_sfence();
}

uint64_t stream_write(const void* source, uint64_t bytes) {
  const uint8_t* s = static_cast<const uint8_t*>(source);
  uint64_t total = 0;
  while (bytes > 0) {
    uint64_t k = ring_writable_contiguous(&g_buffer1);
    if (k > bytes) k = bytes;
    // The ring is full: the short count tells the caller how much was taken. A write across the
    // end takes two passes, one up to the end and one from the start.
    if (k == 0) break;
    stream_copy(g_buffer1.write, s, static_cast<size_t>(k));
    ring_advance_write(&g_buffer1, k);
    s += k;
    total += k;
    bytes -= k;
  }
  return total;
}
