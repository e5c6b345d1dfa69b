/*
 * Maps three priority levels to nice values and applies them, or a name, to the calling thread.
 */
#include "platform/thread/thread_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
// Linux priorities are per-thread nice values; raising nice needs no privilege.
constexpr int kNiceLowest = 19;
constexpr int kNiceBelowNormal = 5;
constexpr int kNiceNormal = 0;

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }
}  // namespace

bool set_current_thread_priority(ThreadPriority priority) {
  int nice = kNiceNormal;
  if (priority == ThreadPriority::kLowest) nice = kNiceLowest;
  if (priority == ThreadPriority::kBelowNormal) nice = kNiceBelowNormal;
  // The kernel thread id limits the change to this thread. Going back from 19 to 0 lowers nice and
  // can be refused.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), nice) == 0;
}

int current_thread_nice() {
  // -1 is also a valid nice value; with errno cleared, a caller can tell it from an error.
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()));
}

void set_current_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
