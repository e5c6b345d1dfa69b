/*
 * Answers questions about the processor and sets CPU affinity for a process or a thread. The
 * placing calls return 0 or an error number.
 */
#include "platform/cpu/cpu_placement.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

int logical_processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

int current_cpu() { return ::sched_getcpu(); }

int place_process_on_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // The affinity belongs to each thread; move every thread that already runs.
  DIR* d = ::opendir("/proc/self/task");
  // Without the task list only the calling thread can be moved.
  if (!d) return ::sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
  int result = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    // A thread may end between the listing and this call, so ESRCH is no failure. Other errors
    // don't stop the loop; the last one is returned.
    if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) result = errno;
  }
  ::closedir(d);
  return result;
}

int place_thread_on_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

int clear_process_placement(int pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = logical_processor_count();
  // With 8 processors online this sets bits 0 to 7; a count of 0 leaves the mask empty, which the
  // kernel refuses.
  for (int cpu = 0; cpu < n && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0 ? 0 : errno;
}

}  // namespace platform
