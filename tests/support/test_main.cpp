// The main of every test program. Each test process gets a data folder of its own, so
// neither the test's own code nor a program it starts ever reads or writes the machine's
// settings (/var/lib for root). A program that still keeps its data in its program folder
// (an ini or a lock there changes every later run of it) fails the test that started it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

class ProgramFolderWatch : public testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    folders_ = {fs::path(ORVANE_BIN_DIR), fs::read_symlink("/proc/self/exe", ec).parent_path()};
    for (const auto& f : folders_) before_.push_back(names_in(f));
    for (const char* d : kMachineFolders) machine_before_.push_back(fs::exists(d));
  }

  void TearDown() override {
    for (size_t i = 0; i < folders_.size(); ++i) {
      for (const auto& name : names_in(folders_[i])) {
        if (before_[i].count(name)) continue;
        const fs::path p = folders_[i] / name;
        ADD_FAILURE() << p.string()
                      << " appeared in a program folder during this test: a program it ran kept its data "
                         "there, not in a ProgramData folder of the test's own";
        // Removed, so it cannot change later runs; the test that made it fails again on its rerun.
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) fs::remove(p, ec);
      }
    }
    for (size_t i = 0; i < std::size(kMachineFolders); ++i) {
      if (!machine_before_[i] && fs::exists(kMachineFolders[i]))
        ADD_FAILURE() << kMachineFolders[i]
                      << " appeared during this test: a program it ran used the machine's own data folder";
    }
  }

 private:
  static constexpr const char* kMachineFolders[] = {"/var/lib/Quenrick", "/var/lib/Vestamar",
                                                     "/var/lib/Orvane Audio"};
  std::vector<fs::path> folders_;
  std::vector<std::set<std::string>> before_;
  std::vector<bool> machine_before_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir data;
  if (data.path.empty()) {
    std::fprintf(stderr, "cannot make a temporary data folder\n");
    return 1;
  }
  ::setenv("ProgramData", data.path.c_str(), 1);
  testing::AddGlobalTestEnvironment(new ProgramFolderWatch);
  return RUN_ALL_TESTS();
}
