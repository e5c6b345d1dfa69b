/*
 * Builds the list of places to browse for music from the kernel's mount table, and answers two
 * questions about a single folder. The table's text is split into mount lines and filtered down to
 * local disks, and the remaining mounts get their sizes, label and kind from statvfs,
 * /dev/disk/by-label and /sys/block. A lookup that fails leaves its field at the default, so a
 * volume is still listed without a label or sizes. The root is handled apart and comes first even
 * when the mount table cannot be read.
 */
#include "platform/volumes/volumes.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

#include "platform/fs/directory_listing.h"
#include "platform/fs/files.h"

namespace platform {
namespace {

bool octal_digit(char c) { return c >= '0' && c <= '7'; }

// mountinfo and udev link names write blanks, tabs, newlines and backslashes as \ooo
// (mountinfo) or \xHH (udev).
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape takes four characters; a shorter tail is copied as it stands.
    const bool room = i + 3 < text.size();
    if (text[i] == '\\' && room && octal_digit(text[i + 1]) && octal_digit(text[i + 2]) &&
        octal_digit(text[i + 3])) {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else if (text[i] == '\\' && room && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The name under /sys/block of the disk a device belongs to, e.g. "sdb" for /dev/sdb1.
std::string disk_name(const std::string& source) {
  std::string dev = real_path(source);
  struct stat st{};
  if (!starts_with(dev, "/dev/") || ::stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  // The device number leads to the kernel's entry whatever the node is called: 8:17 for /dev/sdb1
  // resolves to a path ending in sdb/sdb1. A partition's folder holds a file named partition, so
  // its last part is cut and sdb remains.
  std::string sys = real_path("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)));
  if (sys.empty()) return {};
  if (file_exists(sys + "/partition")) sys = sys.substr(0, sys.rfind('/'));
  return sys.substr(sys.rfind('/') + 1);
}

VolumeKind kind_of(const MountLine& m) {
  // The file system type decides first, so a disc image mounted from a hard disk is optical too.
  if (m.fs_type == "iso9660" || m.fs_type == "udf") return VolumeKind::kOptical;
  std::string disk = disk_name(m.source);
  if (starts_with(disk, "sr")) return VolumeKind::kOptical;
  std::string removable;
  if (!disk.empty() && read_file("/sys/block/" + disk + "/removable", removable) && starts_with(removable, "1"))
    return VolumeKind::kRemovable;
  return VolumeKind::kLocalDisk;
}

// udev names a link in /dev/disk/by-label after each labelled file system.
std::string label_of(const MountLine& m) {
  const std::string dev = real_path(m.source);
  if (dev.empty()) return {};
  const std::string dir = "/dev/disk/by-label";
  std::vector<DirectoryItem> items;
  if (!list_directory(dir, items)) return {};
  for (const auto& item : items)
    if (real_path(dir + "/" + item.name) == dev) return unescape(item.name);
  return {};
}

Volume volume_at(const std::string& path) {
  Volume v;
  v.path = path;
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) == 0) {
    // Block counts are in units of f_frsize and are widened before the product; f_bavail leaves
    // out blocks reserved for root.
    v.total_bytes = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
    v.free_bytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  }
  return v;
}

}  // namespace

std::vector<MountLine> parse_mountinfo(const std::string& text) {
  std::vector<MountLine> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string> fields;
    size_t p = 0;
    while (p < line.size()) {
      size_t q = line.find(' ', p);
      if (q == std::string::npos) q = line.size();
      if (q > p) fields.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    // The number of optional fields varies, so the dash is searched from index 6 on, past the
    // fixed fields. In "36 35 8:17 / /media/usb rw shared:1 - ext4 /dev/sdb1 rw" it is at 7, the
    // type at 8 and the source at 9; 0 means none was found.
    size_t dash = 0;
    for (size_t i = 6; i < fields.size(); ++i)
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    if (fields.size() < 5 || dash == 0 || dash + 2 >= fields.size()) continue;
    // Unescaped only after the split, so that a blank in a path does not divide it.
    out.push_back({unescape(fields[4]), fields[dash + 1], unescape(fields[dash + 2])});
  }
  return out;
}

bool is_local_disk_mount(const MountLine& m) {
  // Only file systems on a block device hold a user's files; this leaves out proc, sysfs,
  // tmpfs, cgroups, network shares and FUSE mounts without a device.
  if (!starts_with(m.source, "/dev/")) return false;
  static const std::set<std::string> kNotMusic = {"squashfs", "swap", "devtmpfs", "efivarfs", "nfs", "nfs4",
                                                  "cifs", "smb3", "smbfs"};
  if (kNotMusic.count(m.fs_type)) return false;
  // The slash is added so that /boot/efi is left out but /bootleg is not.
  for (const char* system : {"/proc", "/sys", "/dev", "/run", "/boot"})
    if (m.mount_point == system || starts_with(m.mount_point, (std::string(system) + "/").c_str())) return false;
  return m.mount_point != "/";
}

std::vector<Volume> list_local_volumes() {
  std::vector<Volume> out;
  out.push_back(volume_at("/"));
  std::string text;
  if (!read_file("/proc/self/mountinfo", text)) return out;
  std::set<std::string> seen{"/"};
  for (const auto& m : parse_mountinfo(text)) {
    // Taken before the filter, which refuses the root.
    if (m.mount_point == "/") {
      out[0].label = label_of(m);
      out[0].kind = kind_of(m);
      continue;
    }
    // The insert fails for a mount point already met, so its first line is the one that counts.
    if (!is_local_disk_mount(m) || !seen.insert(m.mount_point).second || !is_directory(m.mount_point)) continue;
    Volume v = volume_at(m.mount_point);
    v.label = label_of(m);
    v.kind = kind_of(m);
    out.push_back(std::move(v));
  }
  return out;
}

bool on_network_filesystem(const std::string& path) {
  struct statfs s{};
  if (::statfs(path.c_str(), &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x6B414653UL:  // AFS
    case CODA_SUPER_MAGIC:
    case 0x65735546UL:  // FUSE (sshfs and the like)
      return true;
    default:
      return false;
  }
}

// Read lists the names and search reaches the entries; access checks the real user id, not the
// effective one.
bool can_list_directory(const std::string& path) { return ::access(path.c_str(), R_OK | X_OK) == 0; }

}  // namespace platform
