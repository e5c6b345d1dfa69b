/*
 * Decides whether a path or an open file lies inside the library folders by comparing real paths,
 * with links resolved. Both sides must be resolved before inside_folders compares them as plain
 * text; the other functions do that. A path that cannot be resolved counts as outside.
 */
#include "server/library/music_folders.h"

#include "platform/fs/files.h"
#include "platform/fs/local_file.h"

namespace library {

std::vector<std::string> real_folder_paths(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::string real;
    if (platform::real_path(folder, real)) out.push_back(std::move(real));
  }
  return out;
}

std::vector<std::string> real_music_folders(const Index& index) {
  std::vector<std::string> folders;
  for (uint64_t id : index.root_folders) {
    if (const LibraryEntry* root = find_track(index, id)) folders.push_back(root->path);
  }
  return real_folder_paths(folders);
}

bool inside_folders(const std::string& real_path, const std::vector<std::string>& real_folders) {
  for (const std::string& folder : real_folders) {
    if (real_path.compare(0, folder.size(), folder) != 0) continue;
    // The match must end at a path separator: /music covers /music/a.flac but not /music2/a.flac.
    // A folder that itself ends in a slash, such as the root, has its separator inside the prefix.
    if (real_path.size() == folder.size() || folder.back() == '/' || real_path[folder.size()] == '/')
      return true;
  }
  return false;
}

bool path_inside_folders(const std::string& path, const std::vector<std::string>& real_folders) {
  std::string real;
  return platform::real_path(path, real) && inside_folders(real, real_folders);
}

bool open_file_inside_music_folders(int fd, const Index& index) {
  std::string real;
  return platform::local_file_real_path(fd, real) && inside_folders(real, real_music_folders(index));
}

}  // namespace library
