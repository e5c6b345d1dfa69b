// Where the programs keep their data when no ini lies beside them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths/program_paths.h"
#include "tests/support/temp_dir.h"

namespace {

// An ordinary user's view: run in a child that is not root (nobody, when the test runs as
// root), with only the environment the case gives. Exit 0: the root was as expected and
// is a folder now.
int root_as_user(const std::string& home, const char* xdg, const std::string& expected) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    ::unsetenv("ProgramData");
    ::setenv("HOME", home.c_str(), 1);
    if (xdg)
      ::setenv("XDG_DATA_HOME", xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    const std::string root = platform::program_data_root();
    if (root != expected) ::_exit(11);
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ::_exit(12);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramDataRoot, AUsersMissingDataFolderIsMadeForThem) {
  testsupport::TempDir t;
  // Writable by the child whoever it runs as, as a home folder is by its owner.
  ::chmod(t.path.c_str(), 0777);
  const std::string home = t.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
  ::chmod(home.c_str(), 0777);
  const std::string nested = t.file("x/y/data");
  struct Case {
    const char* xdg;  // nullptr: not set
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, home + "/.local/share"},                         // a fresh account
      {"", home + "/.local/share"},                              // set but empty
      {"relative/data", home + "/.local/share"},                 // not valid, passed over
      {nested.c_str(), nested},                                  // missing parents too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(root_as_user(home, c.xdg, c.expected), 0);
  }
}

TEST(ProgramDataRoot, ProgramDataWinsAndRootUsesTheMachineFolder) {
  testsupport::TempDir t;
  ::setenv("ProgramData", t.path.c_str(), 1);
  EXPECT_EQ(platform::program_data_root(), t.path.string());
  ::unsetenv("ProgramData");
  if (::geteuid() == 0) {
    EXPECT_EQ(platform::program_data_root(), "/var/lib");
  }
}

}  // namespace
