/*
 * Checks the ring buffer's position arithmetic and the stream copy routines against counts worked
 * out by hand. The ring tests only move the read and write positions and store no data, so they
 * test bookkeeping alone. The copy test runs on plain vectors, and the last test joins both parts
 * by sending real bytes through the shared `g_buffer1` and draining them again.
 */
#include "renderer/base/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Ties the storage to the scope, so a failed ASSERT, which returns from the test early, still
// destroys the ring.
struct Ring {
  RingBuffer r;
  explicit Ring(uint64_t bytes) { ring_create(&r, bytes); }
  ~Ring() { ring_destroy(&r); }
};

TEST(RingBuffer, SizeIsCutToEightAndAtLeastSixteen) {
  struct Case {
    uint64_t asked, got;
  } cases[] = {{5, 16}, {16, 16}, {17, 16}, {1000003, 1000000}, {1000000, 1000000}};
  for (const Case& c : cases) {
    Ring ring(c.asked);
    ASSERT_NE(ring.r.storage, nullptr);
    EXPECT_EQ(ring.r.size, c.got) << c.asked;
    // Eight bytes stay unused even in an empty ring: asking for 17 gives size 16, of which 8 are
    // free.
    EXPECT_EQ(ring_free(&ring.r), c.got - 8) << c.asked;
  }
}

TEST(RingBuffer, WriterNeverFillsTheLastEightBytes) {
  Ring ring(16);
  EXPECT_EQ(ring_writable_contiguous(&ring.r), 8u);
  ring_advance_write(&ring.r, 8);
  EXPECT_EQ(ring_free(&ring.r), 0u);
  EXPECT_EQ(ring_readable(&ring.r), 8u);
  // Around the end: write reaches the end and wraps to the start.
  ring_advance_read(&ring.r, 8);
  ring_advance_write(&ring.r, 8);
  EXPECT_EQ(ring.r.write, ring.r.storage);
  EXPECT_EQ(ring_readable(&ring.r), 8u);
  EXPECT_EQ(ring_readable_contiguous(&ring.r), 8u);
}

TEST(RingBuffer, HistoryKeepsAtMostItsSizeBehindTheReadPosition) {
  Ring ring(8 * kMiB);
  ring_set_history(&ring.r, kMiB);
  for (int i = 0; i < 3; ++i) {
    ring_advance_write(&ring.r, kMiB);
    ring_advance_read(&ring.r, kMiB);
  }
  EXPECT_EQ(ring_history_kept(&ring.r), kMiB);
  // Readable, history and free bytes together make up the size less the 8 reserved bytes; here 0 +
  // 1 MiB + (7 MiB - 8).
  EXPECT_EQ(ring_readable(&ring.r) + ring_history_kept(&ring.r) + ring_free(&ring.r),
            ring.r.size - 8);
  uint8_t* before = ring.r.read;
  ring_rewind(&ring.r, 2 * kMiB);  // only 1 MiB is kept
  EXPECT_EQ(static_cast<uint64_t>(before - ring.r.read), kMiB);
  EXPECT_EQ(ring_readable(&ring.r), kMiB);
  ring_drop_history(&ring.r);
  EXPECT_EQ(ring_history_kept(&ring.r), 0u);
}

TEST(RingBuffer, HistoryNearTheSizeLeavesSixteenBytesForData) {
  Ring ring(64);
  ring_set_history(&ring.r, 64);
  EXPECT_EQ(ring.r.history_size, 48u);
  // Once the history is full, 16 - 8 bytes can still be written.
  ring_advance_write(&ring.r, 48);
  ring_advance_read(&ring.r, 48);
  EXPECT_EQ(ring_history_kept(&ring.r), 48u);
  EXPECT_EQ(ring_free(&ring.r), 8u);
}

TEST(RingBuffer, RewindWrapsBelowTheStart) {
  Ring ring(64);
  ring_set_history(&ring.r, 32);
  ring_advance_write(&ring.r, 56);
  ring_advance_read(&ring.r, 56);
  ring_advance_write(&ring.r, 16);  // wraps: write = storage + 8
  ring_advance_read(&ring.r, 16);
  EXPECT_EQ(ring.r.read, ring.r.storage + 8);
  ring_rewind(&ring.r, 24);
  // Going back 24 from offset 8 gives -16, which wraps to 64 - 16 = 48. The 32 bytes of history
  // allow the full step.
  EXPECT_EQ(ring.r.read, ring.r.storage + 48);
  EXPECT_EQ(ring_readable(&ring.r), 24u);
}

TEST(StreamCopy, MatchesAPlainCopyForEveryAlignmentAndLength) {
  std::vector<uint8_t> src(4096), dst(4096 + 64);
  // The pattern repeats only after 256 bytes, so a copy shifted by a few bytes cannot compare
  // equal.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t dst_off : {0, 1, 8, 15}) {
    for (size_t src_off : {0, 3}) {
      for (size_t len : {0, 1, 63, 64, 79, 80, 81, 1000, 4000}) {
        std::fill(dst.begin(), dst.end(), 0xEE);
        stream_copy(dst.data() + dst_off, src.data() + src_off, len);
        EXPECT_EQ(std::memcmp(dst.data() + dst_off, src.data() + src_off, len), 0)
            << dst_off << " " << src_off << " " << len;
        EXPECT_EQ(dst[dst_off + len], 0xEE) << "wrote past the end";
        if (dst_off) {
          EXPECT_EQ(dst[dst_off - 1], 0xEE) << "wrote before the start";
        }
      }
    }
  }
}

TEST(StreamWrite, FillsBufferOneAcrossTheWrapAndStopsWhenFull) {
  // `stream_write` takes no ring argument, so this test has to set up the global one and destroy
  // it afterwards.
  ring_create(&g_buffer1, 64);
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    EXPECT_EQ(stream_write(data.data(), 40), 40u);
    ring_advance_read(&g_buffer1, 40);
    // Both positions stand at 40, so the 56 accepted bytes split into 24 up to the end and 32 from
    // the start. The last 4 of the 60 offered are refused.
    EXPECT_EQ(stream_write(data.data() + 40, 100 - 40), 56u);  // 64 - 8
    EXPECT_EQ(ring_readable(&g_buffer1), 56u);
    // The bytes come back in order across the end of the storage.
    std::vector<uint8_t> out;
    // Each pass takes one unbroken run, so the wrap needs two: 24 bytes, then 32.
    while (ring_readable(&g_buffer1)) {
      uint64_t k = ring_readable_contiguous(&g_buffer1);
      out.insert(out.end(), g_buffer1.read, g_buffer1.read + k);
      ring_advance_read(&g_buffer1, k);
    }
    EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 40, data.begin() + 96));
  }
  ring_destroy(&g_buffer1);
}

}  // namespace
