/*
 * Reads one folder and sorts its entries into folders, links, files with size and time, and items
 * to hide. An entry is first examined without following links; a link is then examined again
 * through its target, and the combined result decides which fields are filled.
 */
#include "platform/fs/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fs/file_time.h"

namespace platform {

bool list_directory(const std::string& path, std::vector<DirectoryItem>& items) {
  items.clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  // The descriptor belongs to dir and is closed with it. Lookups through it stay in this folder
  // even if the path is renamed meanwhile.
  int fd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryItem item;
    item.name = std::move(name);
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    // Broken links and links to folders are settled here and skip the next block. For other links
    // st becomes the target's, so a link to a socket still ends up hidden below.
    if (S_ISLNK(st.st_mode)) {
      struct stat target{};
      if (::fstatat(fd, e->d_name, &target, 0) != 0) {
        item.hidden = true;  // broken link
      } else if (S_ISDIR(target.st_mode)) {
        item.is_directory = true;
        item.is_link = true;
      } else {
        item.is_link = true;
        st = target;
      }
    }
    if (!item.is_directory && !item.hidden) {
      if (S_ISDIR(st.st_mode)) {
        item.is_directory = true;
      } else if (!S_ISREG(st.st_mode)) {
        item.hidden = true;
      } else {
        item.size = static_cast<uint64_t>(st.st_size);
        item.last_write_time = filetime_of(st);
      }
    }
    if (item.name[0] == '.') item.hidden = true;
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  return true;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace platform
