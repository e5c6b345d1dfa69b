#include "platform/fs/std_streams.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool reopen_stderr_append(const std::string& path) {
  return std::freopen(path.c_str(), "a", stderr) != nullptr;
}

void reopen_stderr_null() {
  if (!std::freopen("/dev/null", "a", stderr)) {
    // stderr is closed now; nothing more can be done about it.
  }
}

bool truncate_stderr_file() {
  int fd = ::fileno(stderr);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::ftruncate(fd, 0) == 0;
}

}  // namespace platform
