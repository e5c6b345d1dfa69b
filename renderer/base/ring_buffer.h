#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// A byte ring with an optional history region kept behind the read position.
// Invariant: readable + kept history + free == size - 8 (the writer never fills the
// last 8 bytes, so read == write always means empty).
struct RingBuffer {
  uint8_t* storage = nullptr;
  uint8_t* read = nullptr;
  uint8_t* write = nullptr;
  uint8_t* end = nullptr;
  uint64_t size = 0;  // multiple of 8, at least 16
  uint8_t* history_start = nullptr;
  uint64_t history_size = 0;  // most bytes kept behind read; 0 = no history
  std::mutex lock;
  std::thread resident;  // makes the storage resident after ring_create has returned
  ~RingBuffer() {
    if (resident.joinable()) resident.join();
  }
};

// Buffer1 holds the incoming stream bytes; Buffer2 the decoded frames, and its history
// is Buffer3 (audio already played, kept for backward seeks).
extern RingBuffer g_buffer1;
extern RingBuffer g_buffer2;

constexpr uint64_t kRingMinSize = 16;
constexpr uint64_t kRingReserve = 8;

// Only ring_create, ring_reset and ring_set_history take the ring's lock; every other
// call expects the caller to hold it.
int ring_create(RingBuffer* ring, uint64_t bytes);  // 0; the caller tests ring->storage
void ring_destroy(RingBuffer* ring);
void ring_reset(RingBuffer* ring);
uint64_t ring_readable(const RingBuffer* ring);
uint64_t ring_readable_contiguous(const RingBuffer* ring);
uint64_t ring_free(const RingBuffer* ring);
uint64_t ring_writable_contiguous(const RingBuffer* ring);
void ring_advance_read(RingBuffer* ring, uint64_t bytes);
void ring_advance_write(RingBuffer* ring, uint64_t bytes);
void ring_set_history(RingBuffer* ring, uint64_t bytes);
uint64_t ring_history_kept(const RingBuffer* ring);
void ring_drop_history(RingBuffer* ring);
void ring_rewind(RingBuffer* ring, uint64_t bytes);

// Bytes locked in memory by all rings so far, and the error of the last refusal (0 none).
uint64_t ring_locked_total();
int ring_lock_error();

// The copy for every write into Buffer1 and Buffer2: large blocks bypass the caches.
void stream_copy(void* destination, const void* source, size_t bytes);
// Appends to Buffer1 (lock held) in contiguous pieces; returns the bytes written.
uint64_t stream_write(const void* source, uint64_t bytes);
