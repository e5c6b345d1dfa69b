#pragma once
// Small helpers the tests share: a temporary folder removed at the end, whole-file I/O.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made) path = made;
  }
  ~TempDir() {
    // Only ever a folder mkdtemp made: a path gone wrong must not take a tree with it.
    const std::string p = path.string();
    if (p.find("/orvane-test-") == std::string::npos || p.find("..") != std::string::npos) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace testsupport
