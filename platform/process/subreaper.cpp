#include "platform/process/subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::atomic<bool> g_subreaper{false};

// Programs that outlive us; a fixed table, as exit_process may run on any thread.
constexpr int kMaxKept = 64;
std::atomic<int> g_kept[kMaxKept];

bool kept(int pid) {
  for (const auto& slot : g_kept)
    if (slot.load() == pid) return true;
  return false;
}

struct Child {
  int pid;
  bool zombie;
};

// Our children, read from each process's stat line: the parent and the state.
std::vector<Child> our_children() {
  std::vector<Child> out;
  const int self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] == '\0') continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 2, "%c %d", &state, &ppid) != 2 || ppid != self) continue;
    out.push_back({pid, state == 'Z'});
  }
  ::closedir(proc);
  return out;
}

// Collects adopted orphans that ended. Our own children are collected by whoever waits
// for them, at once: a child that has stayed ended through a whole round is an orphan's.
void collect_adopted_orphans() {
  std::set<int> ended_before;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::set<int> ended;
    for (const Child& c : our_children()) {
      if (!c.zombie) continue;
      if (ended_before.count(c.pid)) ::waitpid(c.pid, nullptr, WNOHANG);
      else ended.insert(c.pid);
    }
    ended_before = std::move(ended);
  }
}

}  // namespace

bool become_child_subreaper() {
  if (g_subreaper.exchange(true)) return true;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    g_subreaper = false;
    return false;
  }
  std::thread(collect_adopted_orphans).detach();
  return true;
}

void end_adopted_processes() {
  if (!g_subreaper.load()) return;
  // An ended child's own children come to us in turn: go on until none is left, within
  // a bound for a tree that keeps forking.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool any = false;
    for (const Child& c : our_children()) {
      if (kept(c.pid)) continue;
      any = true;
      if (c.zombie) ::waitpid(c.pid, nullptr, WNOHANG);
      else ::kill(c.pid, SIGKILL);
    }
    if (!any || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void keep_past_exit(int pid) {
  // Programs that ended long ago may have had their number reused: drop them first.
  for (auto& slot : g_kept) {
    int p = slot.load();
    if (p > 0 && ::kill(p, 0) != 0) slot.compare_exchange_strong(p, 0);
  }
  for (auto& slot : g_kept) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

}  // namespace platform
