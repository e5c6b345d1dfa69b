#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The places a user can pick music folders from: the root and every mounted local disk.
enum class VolumeKind { kLocalDisk, kRemovable, kOptical };

struct Volume {
  std::string path;   // the mount point
  std::string label;  // the file system's label; may be empty
  VolumeKind kind = VolumeKind::kLocalDisk;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // free to this process's user
};

// One line of /proc/self/mountinfo, the parts the list needs.
struct MountLine {
  std::string mount_point;  // octal escapes undone
  std::string fs_type;
  std::string source;
};
std::vector<MountLine> parse_mountinfo(const std::string& text);
// Whether a mount is a local disk a user keeps music on (not a pseudo, memory or
// network file system).
bool is_local_disk_mount(const MountLine& line);

// "/" first, then the local disk mounts in the order the system lists them, each once;
// mounts that are not folders (single bind-mounted files) are left out.
std::vector<Volume> list_local_volumes();

// True when the folder lies on a network file system (NFS, SMB, and the like).
bool on_network_filesystem(const std::string& path);
// True when this process may list the folder (read and search rights).
bool can_list_directory(const std::string& path);

}  // namespace platform
