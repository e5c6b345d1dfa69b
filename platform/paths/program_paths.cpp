#include "platform/paths/program_paths.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace platform {

std::string program_file_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string program_data_root() {
  if (auto v = env_value("ProgramData")) return *v;
  if (geteuid() == 0) return "/var/lib";
  if (auto x = env_value("XDG_DATA_HOME"); x && !x->empty()) return *x;
  if (auto h = env_value("HOME"); h && !h->empty()) return *h + "/.local/share";
  return {};
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace platform
