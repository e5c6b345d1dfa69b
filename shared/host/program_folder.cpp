#include "shared/host/program_folder.h"

#include "platform/paths/program_paths.h"

namespace {
// The longest program path the folder rules take, as for any path the programs build.
constexpr size_t kMaxPath = 260;
}

std::string exe_directory() {
  std::string p = platform::program_file_path();
  if (p.empty() || p.size() >= kMaxPath) return ".";
  auto sep = p.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  return p.substr(0, sep);
}
