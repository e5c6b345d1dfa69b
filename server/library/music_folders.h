#pragma once
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// The real paths (links resolved) of folders; those that cannot be resolved are left out.
std::vector<std::string> real_folder_paths(const std::vector<std::string>& folders);
// The real paths of a snapshot's library folders.
std::vector<std::string> real_music_folders(const Index& index);
// A real path that is one of the folders or lies below one.
bool inside_folders(const std::string& real_path, const std::vector<std::string>& real_folders);
// A path (a link or a file under a link) whose real path lies inside the folders.
bool path_inside_folders(const std::string& path, const std::vector<std::string>& real_folders);
// An open file of a media or cover answer: what the handle reads lies inside the
// snapshot's library folders, whatever links led there.
bool open_file_inside_music_folders(int fd, const Index& index);

}  // namespace library
