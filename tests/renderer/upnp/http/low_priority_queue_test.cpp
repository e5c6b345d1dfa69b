/*
 * Checks worker threads from two sides: a queue whose tasks run at lowered priority, and a pool
 * that grows under load and shrinks again when idle. Tasks report back through counters guarded by
 * a mutex or an atomic, and they capture these stack locals by reference, so a test has to see its
 * tasks finish before it returns. A pool is shut down explicitly once its counts are checked.
 */
#include "shared/http/low_priority_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread/thread_priority.h"

namespace {

using namespace std::chrono_literals;

TEST(LowPriorityQueue, PoolSizesByMachine) {
  EXPECT_EQ(httpserver::low_priority_base_threads(16), 15u);
  EXPECT_EQ(httpserver::low_priority_base_threads(4), 8u);
  // Zero gives the same floor of 8 as a small machine, where a plain unsigned 0 - 1 would wrap to
  // a huge count.
  EXPECT_EQ(httpserver::low_priority_base_threads(0), 8u);
  httpserver::LowPriorityQueue queue;
  EXPECT_EQ(queue.pool().max_threads(), 4 * queue.pool().base_threads());
  EXPECT_EQ(queue.pool().thread_count(), queue.pool().base_threads());
  queue.shutdown();
}

TEST(LowPriorityQueue, EveryTaskRunsLowered) {
  httpserver::LowPriorityQueue queue;
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  std::atomic<int> lowered{0};
  const int tasks = 40;
  for (int i = 0; i < tasks; ++i) {
    queue.enqueue([&] {
      if (platform::current_thread_nice() > 0) ++lowered;
      // The priority is counted before done is raised, so once the test sees done at 40 under this
      // mutex, all 40 priority checks are in.
      std::lock_guard<std::mutex> lock(m);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == tasks; }));
  lock.unlock();
  EXPECT_EQ(lowered.load(), tasks);
  queue.shutdown();
}

// Busy workers (idle keep-alive connections look the same) must not stall new work: the
// pool grows to its maximum, then the threads above the base end when idle.
TEST(DynamicThreadPool, GrowsWhileBusyAndShrinksWhenIdle) {
  httpserver::DynamicThreadPool pool(2, 6, 0, 100);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    // Each task blocks until release is set, so 6 of the 8 occupy all the threads and 2 stay
    // queued, yet enqueue accepts all 8.
    ASSERT_TRUE(pool.enqueue([&] {
      ++started;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }));
  }
  for (int i = 0; i < 200 && started < 6; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), 6);  // at most the maximum run at once, the rest wait
  EXPECT_EQ(pool.thread_count(), 6u);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 200 && pool.thread_count() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), 8);
  EXPECT_EQ(pool.thread_count(), 2u);
  pool.shutdown();
  EXPECT_FALSE(pool.enqueue([] {}));
}

}  // namespace
