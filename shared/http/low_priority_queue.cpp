/*
 * Runs tasks on a pool of threads that have lowered their own priority. LowPriorityQueue wraps
 * each task so that the worker lowers itself before running it; DynamicThreadPool queues it and
 * adds a thread when jobs outnumber idle workers. One mutex guards the job queue, the thread lists
 * and the counters, while jobs run and threads are joined outside it. A worker above the base that
 * times out leaves its thread object in a list for others to join, since it cannot join itself.
 */
#include "shared/http/low_priority_queue.h"

#include <algorithm>
#include <chrono>

#include "platform/thread/thread_priority.h"

namespace httpserver {

namespace {
constexpr size_t kMinBaseThreads = 8;
thread_local bool t_lowered = false;
}  // namespace

DynamicThreadPool::DynamicThreadPool(size_t base, size_t max, size_t queue_limit,
                                     int idle_timeout_ms)
    : base_(base), max_(std::max(base, max)), queue_limit_(queue_limit),
      idle_timeout_ms_(idle_timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < base_; ++i) start_thread_locked(false);
}

DynamicThreadPool::~DynamicThreadPool() { shutdown(); }

void DynamicThreadPool::start_thread_locked(bool above_base) {
  // Counted here under the caller's lock, not by the new thread, so that the next enqueue compares
  // max_ with threads that have yet to run as well.
  ++live_;
  threads_.emplace_back([this, above_base] { worker(above_base); });
}

bool DynamicThreadPool::enqueue(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return false;
    if (queue_limit_ > 0 && jobs_.size() >= queue_limit_) return false;
    jobs_.push_back(std::move(task));
    // Grow only when nobody is free to take the job at once.
    if (idle_ < jobs_.size() && live_ < max_) start_thread_locked(true);
    done.swap(finished_);
  }
  cv_.notify_one();
  for (auto& t : done) t.join();
  return true;
}

void DynamicThreadPool::worker(bool above_base) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    bool have_work;
    if (above_base) {
      // The predicate is tested once more at the time-out, so a job that arrives at the last
      // moment is still taken.
      have_work = cv_.wait_for(lock, std::chrono::milliseconds(idle_timeout_ms_),
                               [this] { return shutdown_ || !jobs_.empty(); });
    } else {
      cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
      have_work = true;
    }
    --idle_;
    // After a shutdown a worker leaves only once the queue is empty, which is how jobs already
    // queued still get run.
    if (!have_work || jobs_.empty()) {
      if (shutdown_ || !have_work) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --live_;
  if (!shutdown_) {
    // Hand our own std::thread to the list that the next enqueue or shutdown joins.
    auto self = std::this_thread::get_id();
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [self](const std::thread& t) { return t.get_id() == self; });
    if (it != threads_.end()) {
      finished_.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
}

void DynamicThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    threads.swap(threads_);
    for (auto& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
  }
  cv_.notify_all();
  // Joined without the mutex, which the workers need to drain the queue. A second call, such as
  // the destructor's, finds both lists empty. A pool thread must not call this: it would join
  // itself.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t DynamicThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

// 16 reported threads give 15 and 4 give 8. Zero is handled first because subtracting 1 from it
// would wrap to a huge unsigned count.
size_t low_priority_base_threads(unsigned hardware_threads) {
  if (hardware_threads == 0) return kMinBaseThreads;
  return std::max<size_t>(kMinBaseThreads, hardware_threads - 1);
}

namespace {
size_t base_for_this_machine() { return low_priority_base_threads(std::thread::hardware_concurrency()); }
}  // namespace

LowPriorityQueue::LowPriorityQueue()
    : pool_(base_for_this_machine(), kMaxThreadsPerBase * base_for_this_machine(), 0,
            kPoolIdleTimeoutMs) {}

LowPriorityQueue::~LowPriorityQueue() = default;

void LowPriorityQueue::enqueue(std::function<void()> fn) {
  pool_.enqueue([task = std::move(fn)] { lowest_priority_task(task); });
}

void LowPriorityQueue::shutdown() { pool_.shutdown(); }

httplib::TaskQueue* make_low_priority_queue() { return new LowPriorityQueue(); }

void lowest_priority_once() {
  if (t_lowered) return;
  platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
  t_lowered = true;
}

void lowest_priority_task(const std::function<void()>& task) {
  lowest_priority_once();
  task();
}

}  // namespace httpserver
