#pragma once
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httpserver {

// A pool that keeps `base` threads, grows up to `max` while work waits, and lets the
// threads above the base end after an idle time-out. The library's own pool has a
// fixed size, which idle keep-alive clients can fill.
class DynamicThreadPool {
 public:
  DynamicThreadPool(size_t base, size_t max, size_t queue_limit, int idle_timeout_ms);
  ~DynamicThreadPool();
  DynamicThreadPool(const DynamicThreadPool&) = delete;
  DynamicThreadPool& operator=(const DynamicThreadPool&) = delete;

  // False once shut down, or when a queue limit is set and reached.
  bool enqueue(std::function<void()> task);
  // Runs what is queued, then joins every thread.
  void shutdown();

  size_t thread_count() const;
  size_t base_threads() const { return base_; }
  size_t max_threads() const { return max_; }

 private:
  void start_thread_locked(bool above_base);
  void worker(bool above_base);

  const size_t base_;
  const size_t max_;
  const size_t queue_limit_;
  const int idle_timeout_ms_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;  // threads above the base that timed out, joined later
  size_t live_ = 0;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

// The server's task queue: every request runs at the lowest thread priority.
class LowPriorityQueue : public httplib::TaskQueue {
 public:
  LowPriorityQueue();
  ~LowPriorityQueue() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  const DynamicThreadPool& pool() const { return pool_; }

 private:
  DynamicThreadPool pool_;
};

// Pool sizes for a machine that reports `hardware_threads` (0 when unknown).
size_t low_priority_base_threads(unsigned hardware_threads);
inline constexpr size_t kMaxThreadsPerBase = 4;
inline constexpr int kPoolIdleTimeoutMs = 3000;

// The factory handed to the server's new_task_queue member; the server owns the queue.
httplib::TaskQueue* make_low_priority_queue();

// Lowers the calling thread to the lowest priority the first time it is called on it.
void lowest_priority_once();
// lowest_priority_once for the running worker, then the task.
void lowest_priority_task(const std::function<void()>& task);

}  // namespace httpserver
