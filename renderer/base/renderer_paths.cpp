/*
 * Chooses the data folder once per process and builds file paths from it. A settings file beside
 * the program keeps the data there; otherwise a folder under the system's data root is used, with
 * the program folder as fallback.
 */
#include "renderer/base/renderer_paths.h"

#include <mutex>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"

namespace {
// The longest folder name the data-folder rules take, as for any path the program builds.
constexpr size_t kMaxPath = 260;
}

std::string choose_data_directory(const std::string& exe_dir) {
  if (platform::file_exists(platform::path_join(exe_dir, "Quenrick.ini"))) return exe_dir;
  std::string root = platform::program_data_root();
  if (root.empty() || root.size() >= kMaxPath) return exe_dir;
  std::string dir = platform::path_join(root, "Quenrick");
  // The result is not needed: the next check accepts a new or an existing folder alike.
  platform::create_directory(dir);
  return platform::is_directory(dir) ? dir : exe_dir;
}

std::string data_directory() {
  static std::once_flag once;
  static std::string dir;
  // Later calls return the first choice, even if an ini file appears meanwhile.
  std::call_once(once, [] { dir = choose_data_directory(exe_directory()); });
  return dir;
}

std::string default_log_path() { return platform::path_join(data_directory(), "Quenrick.log"); }

std::string sibling_path(const std::string& path, const std::string& name) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return name;
  return path.substr(0, sep + 1) + name;
}
