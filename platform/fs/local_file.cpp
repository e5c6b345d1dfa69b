/*
 * Opens regular files and hands out plain descriptors, which the other functions take for size,
 * path, seeking and reading. The caller owns the descriptor and gives it back through
 * local_file_close. Seek and read share the descriptor's file position, while read_at carries its
 * own offset.
 */
#include "platform/fs/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

int open_regular_file(const std::string& path, LocalOpenFailure& why, int& error, uint64_t* size) {
  why = LocalOpenFailure::kNone;
  error = 0;
  // Non-blocking so that opening a FIFO cannot hang; cleared once it is known to be a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    // ENOTDIR means that a part of the path before the last is not a folder, so nothing can exist
    // there and it counts as not found.
    why = (error == ENOENT || error == ENOTDIR)  ? LocalOpenFailure::kNotFound
          : (error == EACCES || error == EPERM) ? LocalOpenFailure::kAccessDenied
                                                : LocalOpenFailure::kOther;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = errno;
    why = LocalOpenFailure::kNotRegular;
    ::close(fd);
    return -1;
  }
  // O_NONBLOCK is left set: it only keeps the open from waiting on a FIFO, and reads of
  // a regular file ignore it.
  if (size) *size = static_cast<uint64_t>(st.st_size);
  // A length of 0 means up to the end of the file. This is only a hint for read-ahead, so its
  // result is not needed.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

bool local_file_size(int fd, uint64_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool local_file_real_path(int fd, std::string& out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator, so the length comes from n, and a full buffer is refused because
  // the path may have been cut. Pipes and sockets give text that does not start with "/".
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return false;
  out.assign(buffer, static_cast<size_t>(n));
  return true;
}

int local_file_seek(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

long local_file_read(int fd, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, capacity);
    // Only an interrupted call is repeated. A short read goes back as it is, so callers needing a
    // full buffer must loop.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long local_file_read_at(int fd, uint64_t offset, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, capacity, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void local_file_close(int fd) {
  // Accepts the -1 of a failed open and does nothing.
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
