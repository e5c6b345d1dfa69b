#include "platform/paths/program_paths.h"

#include <cstdlib>
#include <limits.h>
#include <sys/stat.h>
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

namespace {
// A user's data folder may not exist yet (a fresh account has no ~/.local/share): it is
// made, with its parents, private to the user as the XDG rules ask. Should that fail, the
// caller's own folder cannot be made under it either and it falls back as it would anyway.
std::string made_user_folder(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  return dir;
}
}  // namespace

std::string program_data_root() {
  if (auto v = env_value("ProgramData")) return *v;
  if (geteuid() == 0) return "/var/lib";
  // A relative XDG_DATA_HOME is not valid and is passed over.
  if (auto x = env_value("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') return made_user_folder(*x);
  if (auto h = env_value("HOME"); h && !h->empty()) return made_user_folder(*h + "/.local/share");
  return {};
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace platform
