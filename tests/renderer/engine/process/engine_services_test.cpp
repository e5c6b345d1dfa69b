// The engine log line writer and its gate, core placement rules and the lock around
// device probing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sys/syscall.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/cpu/cpu_placement.h"
#include "platform/lock/interprocess_lock.h"
#include "renderer/base/core_pinning.h"
#include "renderer/base/engine_log.h"

namespace {

// Runs fn with standard error sent to a file and returns what was written.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array; the same
  // array then names the file to read back and unlink.
  char path[] = "/tmp/engine_log_XXXXXX";
  int fd = mkstemp(path);
  std::fflush(stderr);
  // The swap is made on descriptor 2 itself, so it also catches text that bypasses stdio. The
  // duplicate in saved is the only way back to the real standard error.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  // Anything still buffered has to reach the file before descriptor 2 is put back, or it would be
  // missing from the result.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// Level -1 shuts both tiers, 0 opens warnings, and 1 or more opens information too. The internal
// level is one above the configured level, held to 1 through 4: -1 gives 1, 2 gives 3 and 9 gives
// 4.
TEST(EngineLog, GateByLevel) {
  struct { int level; bool warn, info; int internal; } cases[] = {
      {-1, false, false, 1}, {0, true, false, 1}, {1, true, true, 2},
      {2, true, true, 3},    {3, true, true, 4},  {9, true, true, 4},
  };
  for (const auto& c : cases) {
    engine_log_configure(c.level);
    EXPECT_EQ(c.warn, engine_log_on(0)) << c.level;
    EXPECT_EQ(c.info, engine_log_on(1)) << c.level;
    EXPECT_EQ(c.internal, engine_log_internal_level()) << c.level;
  }
}

// A named function rather than a lambda, because the line prefix carries the function's name and
// the pattern in the next test spells it out.
void fail_current() {
  ENGINE_WARN("playback failed: %s (%s)", "unable to open", "http://h/a.flac");
  ENGINE_INFO("opening %s", "http://h/a.flac");  // tier 1: not at level 0
}

TEST(EngineLog, LineShapeAndTiers) {
  engine_log_configure(0);
  // regex_match has to cover the whole output, so a second line from ENGINE_INFO would fail the
  // test just as a malformed prefix would.
  std::string out = capture_stderr(fail_current);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] fail_current:\d+ )"
                                               R"(playback failed: unable to open \(http://h/a\.flac\)\n)")))
      << out;
  engine_log_configure(-1);
  EXPECT_EQ("", capture_stderr([] { ENGINE_WARN("%s", "nothing when logging is off"); }));
}

// The text and its line feed come to 3001 characters and are cut to 2047: 2046 letters, with the
// feed kept as the last character. The second text makes 2046 with its feed and comes through
// whole.
TEST(EngineLog, LongLineIsCutWithItsLineFeed) {
  std::string long_text(3000, 'a');
  std::string out = capture_stderr([&] { engine_log("%s\n", long_text.c_str()); });
  ASSERT_EQ(2047u, out.size());
  EXPECT_EQ(std::string(2046, 'a') + "\n", out);
  std::string exact(2045, 'b');
  EXPECT_EQ(exact + "\n", capture_stderr([&] { engine_log("%s\n", exact.c_str()); }));
}

TEST(EngineLog, FindTextIgnoringCase) {
  const char* text = "Content-Type: Audio/FLAC";
  // The result points into the searched text: "Content-Type: " is 14 characters long. Empty search
  // text matches at the start.
  EXPECT_EQ(text + 14, find_text_nocase(text, "audio/flac"));
  EXPECT_EQ(text, find_text_nocase(text, ""));
  EXPECT_EQ(nullptr, find_text_nocase(text, "mpeg"));
  EXPECT_EQ(nullptr, find_text_nocase(text, "flac; x"));  // runs past the end
  EXPECT_EQ(nullptr, find_text_nocase(nullptr, "a"));
  EXPECT_EQ(nullptr, find_text_nocase(text, nullptr));
}

// The processor count is judged before the core: core 3 on 2 processors gets the count message,
// not "core not found". With exactly 4, core 2 maps to processor 2, while core 4 is out of range.
TEST(CorePinning, OnlyOnFourProcessors) {
  struct { int core, count, cpu; const char* reason; } cases[] = {
      {2, 4, 2, ""},
      {1, 8, -1, "this PC does not have exactly 4 logical processors"},
      {3, 2, -1, "this PC does not have exactly 4 logical processors"},
      {4, 4, -1, "core not found"},
      {2, 0, -1, "no CPU information"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(c.cpu, cpu_for_core(c.core, c.count, reason)) << c.core << "/" << c.count;
    EXPECT_EQ(c.reason, reason);
  }
}

TEST(CorePinning, PlacementCoversThreadsAlreadyRunning) {
  // In a child, so this process keeps its processors.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel's thread id is what sched_getaffinity takes. Waiting for it to become nonzero
    // also proves that the worker was running before the placement, which is the case under test.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!tid) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int rc = platform::place_process_on_cpu(0);
    cpu_set_t set;
    bool ok = rc == 0 && sched_getaffinity(tid, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 &&
              CPU_ISSET(0, &set);
    // The worker loops until this is set, so the join would hang without it.
    done = true;
    worker.join();
    // The verdict travels as the exit code, since a failed expectation in the child would not
    // reach the parent's test results. _exit also skips the exit handlers and stdio buffers copied
    // from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Run on a thread of its own so that the test's main thread is not tied to processor 0. A thread
  // id of 0 means the calling thread.
  std::thread([] {
    ASSERT_EQ(0, platform::place_thread_on_cpu(0));
    cpu_set_t set;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    EXPECT_EQ(1, CPU_COUNT(&set));
  }).join();
}

// Each test gets a new directory, so no lock file is shared between tests or with another run.
class ProbeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/probe_lock_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    path_ = dir_ + "/probe.lock";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the lock file has to go first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

// Ownership belongs to the thread, not to the object: both threads use the same lock, yet the
// second times out. Two acquisitions need two unlocks before another thread can get in.
TEST_F(ProbeLockTest, ReentrantForTheHolderExclusiveForOthers) {
  platform::InterProcessLock lock(path_);
  ASSERT_EQ(platform::InterProcessLock::kAcquired, lock.lock(100));
  ASSERT_EQ(platform::InterProcessLock::kAcquired, lock.lock(100));
  lock.unlock();  // still held once
  platform::InterProcessLock::Result other;
  std::thread([&] {
    other = lock.lock(100);
    lock.unlock();  // not the holder: no effect
  }).join();
  EXPECT_EQ(platform::InterProcessLock::kTimedOut, other);
  lock.unlock();
  std::thread([&] {
    other = lock.lock(100);
    // Unlocking has to happen on this thread, as the main thread is not the holder here.
    if (other == platform::InterProcessLock::kAcquired) lock.unlock();
  }).join();
  EXPECT_EQ(platform::InterProcessLock::kAcquired, other);
}

TEST_F(ProbeLockTest, OtherProcessWaitsAndTheLockDiesWithItsHolder) {
  // The pipe orders the two processes: the parent tries the lock only after the child has reported
  // holding it.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Built after the fork, so the child's lock shares no state with the parent's and only the
    // file at path_ connects them.
    platform::InterProcessLock mine(path_);
    if (mine.lock(1000) != platform::InterProcessLock::kAcquired) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  platform::InterProcessLock lock(path_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::InterProcessLock::kTimedOut, lock.lock(300));
  // The lower bound shows that the call really waited instead of giving up at once; it sits 10 ms
  // under the limit of 300.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  // The holder is killed without unlocking: the kernel frees the lock.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(platform::InterProcessLock::kAcquired, lock.lock(2000));
  lock.unlock();
  close(ready[0]);
  close(ready[1]);
}

TEST(ProbeLock, UnopenableFileIsReported) {
  platform::InterProcessLock lock("/nonexistent-dir/x/probe.lock");
  EXPECT_EQ(platform::InterProcessLock::kUnavailable, lock.lock(100));
  // The failed attempt leaves the lock usable by other threads of this process.
  platform::InterProcessLock::Result r;
  // Had the failed call kept the lock's in-process part, this thread would run out its 50 ms and
  // get kTimedOut instead.
  std::thread([&] { r = lock.lock(50); }).join();
  EXPECT_EQ(platform::InterProcessLock::kUnavailable, r);
}

}  // namespace
