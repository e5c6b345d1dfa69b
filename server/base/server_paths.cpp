#include <mutex>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "platform/system/computer_name.h"
#include "server/base/server_config.h"
#include "shared/host/program_folder.h"

namespace {
constexpr size_t kMaxPath = 260;
// The short machine name, as a 16-character name buffer would hold it.
constexpr size_t kComputerNameChars = 15;
}  // namespace

std::string choose_server_data_directory(const std::string& exe_dir) {
  if (platform::file_exists(platform::path_join(exe_dir, kServerIniName))) return exe_dir;
  std::string root = platform::program_data_root();
  if (root.empty() || root.size() >= kMaxPath) return exe_dir;
  std::string dir = platform::path_join(root, kServerDataFolderName);
  // 0755: only the service account can plant an ini (and with it a log path) here.
  platform::create_directory(dir);
  return platform::is_directory(dir) ? dir : exe_dir;
}

std::string server_data_directory() { return choose_server_data_directory(exe_directory()); }

std::string cached_server_data_directory() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] { dir = server_data_directory(); });
  return dir;
}

std::string server_default_log_path() {
  return platform::path_join(cached_server_data_directory(), kServerLogName);
}

std::string default_friendly_name() {
  auto name = platform::computer_name(kComputerNameChars);
  return "Orvane Lumetra Media Server (" + (name ? *name : std::string("Linux")) + ")";
}
