/*
 * Tests paths and reads, writes, replaces and truncates files through POSIX calls. Replacing
 * content relies on a rename within one folder, followed by a sync of that folder through a helper
 * shared by both replacing functions. Reading comes in two forms: one takes whatever opens, the
 * other checks type and size before allocating.
 */
#include "platform/fs/files.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// stat follows links, so a broken link counts as missing; so does a path that cannot be examined.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With a null buffer realpath allocates the result, which must go back through free. On failure
// out keeps its old value.
bool real_path(const std::string& path, std::string& out) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return false;
  out = resolved;
  std::free(resolved);
  return true;
}

bool create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // EEXIST alone could mean a file at that path. The second test follows links, so a link to a
  // folder passes.
  return errno == EEXIST && is_directory(path);
}

// A rename changes the folder's own data, so syncing the file does not cover it. "/data/a" syncs
// "/data", "/a" syncs "/", and a bare name syncs ".".
static bool sync_parent_directory(const std::string& path) {
  std::string dir = ".";
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool replace_file(const std::string& from, const std::string& to, bool write_through) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  if (write_through) sync_parent_directory(to);
  return true;
}

bool write_file_whole(const std::string& path, std::string_view bytes, bool* rename_failed) {
  if (rename_failed) *rename_failed = false;
  // Made anew: whatever a crash or someone else left at the temporary name (a file, a link)
  // is removed first and never written through.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int err = 0;
  // One write may take only part of the bytes, so the loop goes on from done. A return of zero
  // sets no errno and is reported as EIO.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The sync must come before the rename, or a crash could leave the final name on data that never
  // reached the disk. err keeps the first failure; the close runs regardless, to release the
  // descriptor.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (rename_failed) *rename_failed = true;
  }
  if (err) {
    ::unlink(tmp.c_str());
    // The unlink may have changed errno, so the saved cause is put back for the caller.
    errno = err;
    return false;
  }
  sync_parent_directory(path);
  return true;
}

bool truncate_existing_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool read_file(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart. On false, out
  // may hold the part read so far.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool read_file_limited(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The limit is tested before any memory is taken. The length is fixed here: a file that shrinks
  // during the read gives false, and bytes added later are left out.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out.size();
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

bool path_is_within(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // A shared prefix is not enough: "/media/tv" is within "/media", but "/media2" is not, since "2"
  // follows the prefix instead of "/". A folder ending in "/", such as the root, has its boundary
  // already.
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace platform
