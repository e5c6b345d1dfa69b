/*
 * Reads a file at given offsets, with the object owning one descriptor from open until the next
 * open or its destruction. Reads use pread and keep no position in the object. A process-wide
 * atomic counter records the open attempts.
 */
#include "platform/fs/random_access_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::atomic<uint64_t> g_open_count{0};
}  // namespace

uint64_t random_access_open_count() { return g_open_count.load(); }

RandomAccessFile::~RandomAccessFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RandomAccessFile::open(const std::string& path) {
  // The old file goes first, so a failed reopen leaves the object closed. The count rises before
  // the attempt and thus includes failures.
  if (fd_ >= 0) ::close(fd_);
  g_open_count.fetch_add(1, std::memory_order_relaxed);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  return true;
}

int64_t RandomAccessFile::read_at(uint64_t offset, void* buffer, size_t length) const {
  if (fd_ < 0) return -1;
  // No file reaches past the largest off_t, so such an offset reads as the end of the file.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  // Short reads are joined: 20 bytes asked at offset 90 of a 100-byte file give 10, then 0, and
  // the result is 10. An error after some bytes still returns -1.
  while (done < length) {
    ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t RandomAccessFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
