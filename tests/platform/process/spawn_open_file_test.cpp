/*
 * Checks that spawn_open_file runs the file behind an open descriptor, not whatever its path names
 * now, and that a failed start returns -1 with an error code. The first test opens a script,
 * renames another over its path, starts the descriptor and learns from an output file which script
 * ran.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::read_text;
using testsupport::write_text;

void write_script(const std::string& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
}

// The program that runs is the file that was opened (and checked), even when its name
// now points at another file.
TEST(SpawnOpenFile, RunsTheOpenedFileWhateverItsNameNowHolds) {
  testsupport::TempDir d;
  const std::string prog = d.file("installer");
  const std::string out = d.file("out");
  // The two scripts differ in both the text they write and their exit code, 4 against 0, so either
  // check exposes the wrong one.
  write_script(prog, "pwd > '" + out + "'\necho checked \"$@\" >> '" + out + "'\nexit 4\n");
  int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Swapped after the check: a new file under the same name.
  const std::string other = d.file("swapped");
  write_script(other, "echo swapped > '" + out + "'\nexit 0\n");
  ASSERT_EQ(std::rename(other.c_str(), prog.c_str()), 0);

  int error = 0;
  // The first entry is the program's own name, so "$@" in the script holds only the two after it.
  int pid = platform::spawn_open_file(fd, {prog, "/VERYSILENT", "/LOG=x"}, d.path.string(), error);
  ::close(fd);
  ASSERT_GT(pid, 0) << error;
  int code = -1;
  ASSERT_EQ(platform::wait_child(pid, 10000, &code), platform::ChildWait::kExited);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(read_text(out), d.path.string() + "\nchecked /VERYSILENT /LOG=x\n");
}

TEST(SpawnOpenFile, AFileThatCannotRunIsAnError) {
  testsupport::TempDir d;
  const std::string data = d.file("data");
  write_text(data, "not a program");
  ::chmod(data.c_str(), 0600);
  int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  int error = 0;
  EXPECT_EQ(platform::spawn_open_file(fd, {data}, d.path.string(), error), -1);
  EXPECT_NE(error, 0);
  ::close(fd);
  error = 0;
  fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  ::chmod(data.c_str(), 0700);
  // The file's mode now allows running it, so ENOENT has to come from the missing folder.
  EXPECT_EQ(platform::spawn_open_file(fd, {data}, d.file("no-such-folder"), error), -1);
  EXPECT_EQ(error, ENOENT);
  ::close(fd);
}

}  // namespace
