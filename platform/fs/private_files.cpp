/*
 * Creates folders and files with owner-only permissions, and writes and copies files into them.
 * Type and owner are checked on the opened descriptor, so a change at the path cannot come between
 * the check and the use. Copying chains the other steps: create a temporary file, write it, sync
 * and close it, then rename it. The error argument is set only on failure.
 */
#include "platform/fs/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool make_private_directory(const std::string& path, int& error) {
  struct stat parent;
  // lstat does not follow a link in the last place, so a parent that is itself a link fails the
  // folder test below.
  if (::lstat(parent_of(path).c_str(), &parent) != 0) {
    error = errno;
    return false;
  }
  // A parent others can write to (a shared temporary folder without its sticky bit) would
  // let them swap the folder for their own.
  if (!S_ISDIR(parent.st_mode) ||
      ((parent.st_mode & (S_IWGRP | S_IWOTH)) && !(parent.st_mode & S_ISVTX)) ||
      (parent.st_uid != ::geteuid() && parent.st_uid != 0)) {
    error = EPERM;
    return false;
  }
  // An existing entry is let through at this point; the open and the checks after it decide
  // whether it is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno;
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // These two errors mean that a link or something other than a folder holds the name, which
    // callers see as EEXIST.
    error = errno == ELOOP || errno == ENOTDIR ? EEXIST : errno;
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  // The owner comes first, as a folder of another user must not be adopted. The mask 07777
  // includes the set-ID and sticky bits, so both 0755 and 02700 are reset to 0700.
  if (ok && st.st_uid != ::geteuid()) {
    error = EPERM;
    ok = false;
  } else if (ok && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = errno;
    ok = false;
  } else if (!ok) {
    error = EEXIST;
  }
  ::close(fd);
  return ok;
}

int create_private_file(const std::string& path, int& error) {
  // The mode given here affects only a newly created file and is reduced by the umask; the fchmod
  // further down also covers a file that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EEXIST;
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0700);
  return fd;
}

bool write_all(int fd, const void* data, size_t size, int& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The descriptor is closed even when the sync fails, so the caller must not use it again. The
// first error is the one reported.
bool close_written_file(int fd, int& error) {
  bool ok = ::fsync(fd) == 0;
  if (!ok) error = errno;
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  return ok;
}

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool copy_private_file(const std::string& from, const std::string& to, int& error) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno;
    return false;
  }
  // A name beside the target stays in the same folder, so the final rename does not have to cross
  // file systems. Until that rename, `to` keeps its old content.
  std::string tmp = to + ".copy";
  ::unlink(tmp.c_str());
  int out = create_private_file(tmp, error);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ok = false;
    }
    if (n <= 0) break;
    ok = write_all(out, buf, static_cast<size_t>(n), error);
  }
  ::close(in);
  // The call stands before "&& ok" so that the descriptor is closed after a failed copy too.
  if (out >= 0) ok = close_written_file(out, error) && ok;
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace platform
