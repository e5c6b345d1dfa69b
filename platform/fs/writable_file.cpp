/*
 * Writes files at given offsets through an object that owns one descriptor, and offers path-based
 * helpers for file facts, copying and ownership. One of the three open methods comes first, then
 * writes, an optional sync and a close. A failed system call in the object leaves its error number
 * in error_.
 */
#include "platform/fs/writable_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/file_time.h"

namespace platform {

// The result of this close is lost, so a caller that needs to know about it must call close()
// beforehand.
WritableFile::~WritableFile() { close(); }

bool WritableFile::create(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

// O_EXCL makes this fail when anything, even a link, already has the name, whereas create()
// empties an existing file.
bool WritableFile::create_new(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

bool WritableFile::open_existing(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

bool WritableFile::write_at(uint64_t offset, const void* data, size_t size) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  // A partial write moves pointer, size and offset together. A return of zero sets no errno and is
  // recorded as ENOSPC.
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WritableFile::sync() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) == 0) return true;
  error_ = errno;
  return false;
}

bool WritableFile::close() {
  if (fd_ < 0) return true;
  int r = ::close(fd_);
  // The descriptor is forgotten even when closing failed: Linux has released the number by then,
  // and a second close could hit another file. Closing again simply returns true.
  fd_ = -1;
  if (r != 0) error_ = errno;
  return r == 0;
}

bool file_facts(const std::string& path, uint64_t& size, uint64_t& last_write_time) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  last_write_time = filetime_of(st);
  return true;
}

int copy_file_replacing(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // errno is saved first because the close may overwrite it.
    int e = errno;
    ::close(in);
    return e;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int error = 0;
  off_t offset = 0;
  while (offset < st.st_size) {
    // sendfile advances offset itself, so a partial or interrupted call resumes in the right
    // place. The length was taken at the start: if the source shrinks, the call returns 0 and the
    // copy ends with EIO.
    ssize_t n = ::sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

bool copy_owner_and_mode(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  // The owner is set before the mode because chown can clear the set-ID bits. The mode is
  // attempted even if the owner could not be changed.
  bool owner = ::chown(to.c_str(), st.st_uid, st.st_gid) == 0;
  bool mode = ::chmod(to.c_str(), st.st_mode & 07777) == 0;
  return owner && mode;
}

// Meaningful only right after the failed call, since later calls may change errno.
int last_system_error() { return errno; }

}  // namespace platform
