/*
 * Puts the calling thread under SCHED_FIFO, first at the lowest priority and then at 80, or the
 * policy's maximum if that is lower. RenderPriority carries the earlier scheduling to
 * revert_render_priority, which also acts on the calling thread and so has to run on the one that
 * was raised.
 */
#include "platform/audio_endpoints/render_priority.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace platform::audio {
namespace {
// High enough to beat ordinary work, below the kernel's own real-time threads.
constexpr int kCriticalPriority = 80;
}  // namespace

RenderPriority raise_render_priority() {
  RenderPriority p;
  sched_param before{};
  if (pthread_getschedparam(pthread_self(), &p.previous_policy, &before) != 0) p.previous_policy = SCHED_OTHER;
  p.previous_priority = before.sched_priority;
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
  int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (r != 0) {
    p.error = r;
    return p;
  }
  // Set before the second step, so a refusal there still leaves something for the revert to undo.
  p.registered = true;
  p.task_index = static_cast<uint32_t>(gettid());
  int top = sched_get_priority_max(SCHED_FIFO);
  sp.sched_priority = kCriticalPriority < top ? kCriticalPriority : top;
  r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (r == 0) p.critical = true;
  else p.error = r;
  return p;
}

void revert_render_priority(const RenderPriority& p) {
  if (!p.registered) return;
  sched_param sp{};
  sp.sched_priority = p.previous_priority;
  pthread_setschedparam(pthread_self(), p.previous_policy, &sp);
}

}  // namespace platform::audio
