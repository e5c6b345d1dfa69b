#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One item of a folder listing, with the facts the listing itself gives.
struct DirectoryItem {
  std::string name;  // raw bytes of the name
  bool is_directory = false;
  // A link, mount point or similar that leads elsewhere; walks skip such folders. A link
  // to a file is listed with its target's facts.
  bool is_link = false;
  // Dot-files, and anything that is neither a regular file nor a folder (sockets,
  // devices, broken links): not offered to users.
  bool hidden = false;
  uint64_t size = 0;
  uint64_t last_write_time = 0;  // 100-ns units since 1601-01-01 UTC
};

// Lists a folder ("." and ".." left out). False when it cannot be opened; the folder is
// closed before this returns.
bool list_directory(const std::string& path, std::vector<DirectoryItem>& items);

// Joins a folder path and a name with one "/".
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace platform
