#include "platform/memory/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/fs/files.h"

namespace platform {

namespace {
// About 10 ms of populating on this kind of machine.
constexpr size_t kLockPiece = size_t{16} << 20;
}  // namespace

MemoryStatus parse_meminfo(const std::string& text) {
  MemoryStatus st;
  bool have_total = false, have_avail = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") {
      st.total_bytes = kb * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      st.available_bytes = kb * 1024;
      have_avail = true;
    }
  }
  st.ok = have_total && have_avail;
  if (!st.ok) st.total_bytes = st.available_bytes = 0;
  return st;
}

MemoryStatus memory_status() {
  std::string text;
  if (!read_file("/proc/meminfo", text)) return {};
  return parse_meminfo(text);
}

size_t page_size() {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

void* allocate_pages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void free_pages(void* p, size_t bytes) {
  if (p && bytes) ::munmap(p, bytes);
}

int lock_pages(void* p, size_t bytes) {
  if (!p || bytes == 0) return EINVAL;
  // Raise the soft limit by what we lock; only a privileged process gets past the hard one.
  struct rlimit lim;
  if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    rlim_t want = lim.rlim_cur + bytes;
    struct rlimit raised = {want, lim.rlim_max == RLIM_INFINITY || want <= lim.rlim_max ? lim.rlim_max : want};
    if (::setrlimit(RLIMIT_MEMLOCK, &raised) != 0) {
      raised = {lim.rlim_max, lim.rlim_max};
      ::setrlimit(RLIMIT_MEMLOCK, &raised);
    }
  }
  // In pieces: while one mlock populates its range it holds the address-space lock, and
  // every other thread's mmap (a new thread's stack, a large malloc) and then every page
  // fault queues behind it. Whole gigabytes at once stalled the engine's start.
  auto* at = static_cast<uint8_t*>(p);
  for (size_t done = 0; done < bytes; done += kLockPiece) {
    if (::mlock(at + done, std::min(kLockPiece, bytes - done)) != 0) {
      const int error = errno;
      ::munlock(p, done);
      return error;
    }
  }
  return 0;
}

int populate_pages(void* p, size_t bytes) {
  if (!p || bytes == 0) return EINVAL;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  auto* at = static_cast<uint8_t*>(p);
  for (size_t done = 0; done < bytes; done += kLockPiece)
    if (::madvise(at + done, std::min(kLockPiece, bytes - done), MADV_POPULATE_WRITE) != 0) return errno;
  return 0;
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace platform
