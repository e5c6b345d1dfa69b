/*
 * Checks that raising the render priority puts a thread under SCHED_FIFO and that reverting gives
 * back the policy and priority it started with. Scheduling belongs to a thread, so each case
 * starts a new one, which sets its starting point, raises, reads, reverts and reads again. The
 * results leave through captured locals and are judged only after the join. Where real-time
 * scheduling is refused, the test skips instead of failing.
 */
#include "platform/audio_endpoints/render_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <ostream>
#include <thread>

#include "tests/support/env_skip.h"

namespace {

struct Scheduling {
  int policy;
  int priority;
};

Scheduling current() {
  Scheduling s{};
  sched_param sp{};
  pthread_getschedparam(pthread_self(), &s.policy, &sp);
  s.priority = sp.sched_priority;
  return s;
}

struct Case {
  const char* name;
  Scheduling before;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class RenderPriorityRevert : public ::testing::TestWithParam<Case> {};

// A render thread that already waits at a real-time priority keeps it after a session's
// raise and revert: a revert to ordinary scheduling would leave its next wake for
// output to a busy machine's ordinary queue.
TEST_P(RenderPriorityRevert, GivesBackWhatTheThreadHadBefore) {
  const Case c = GetParam();
  bool allowed = true;
  Scheduling raised{}, after{};
  platform::audio::RenderPriority p;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = c.before.priority;
    if (pthread_setschedparam(pthread_self(), c.before.policy, &sp) != 0) {
      allowed = false;
      return;
    }
    p = platform::audio::raise_render_priority();
    raised = current();
    platform::audio::revert_render_priority(p);
    after = current();
  }).join();
  if (!allowed || !p.registered) ORVANE_SKIP_WITHOUT("real-time scheduling is not permitted here");
  EXPECT_TRUE(p.critical);
  EXPECT_EQ(raised.policy, SCHED_FIFO);
  // An ordinary thread sits at priority 0, so any real-time priority passes for it. From LowFifo
  // the raised value must be above 10, and from RoundRobin above 5.
  EXPECT_GT(raised.priority, c.before.policy == SCHED_OTHER ? 0 : c.before.priority);
  EXPECT_EQ(after.policy, c.before.policy);
  EXPECT_EQ(after.priority, c.before.priority);
}

INSTANTIATE_TEST_SUITE_P(StartingPoints, RenderPriorityRevert,
                         ::testing::Values(Case{"Ordinary", {SCHED_OTHER, 0}}, Case{"LowFifo", {SCHED_FIFO, 10}},
                                           Case{"RoundRobin", {SCHED_RR, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
