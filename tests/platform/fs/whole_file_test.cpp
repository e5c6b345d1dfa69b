// The one way the programs write a settings or state file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/fs/files.h"
#include "tests/support/temp_dir.h"

namespace {

int temporaries(const testsupport::TempDir& d) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path)) n += e.path().extension() == ".tmp";
  return n;
}

TEST(WholeFile, ReplacesTheFileAndLeavesNoTemporary) {
  testsupport::TempDir d;
  const std::string target = d.file("state.dat");
  testsupport::write_text(target, "old");
  ASSERT_TRUE(platform::write_file_whole(target, "new"));
  EXPECT_EQ(testsupport::read_text(target), "new");
  ASSERT_TRUE(platform::write_file_whole(target, ""));
  EXPECT_EQ(testsupport::read_text(target), "");
  EXPECT_EQ(temporaries(d), 0);
}

TEST(WholeFile, FailuresLeaveTheOldFileAndSayWhichStepFailed) {
  testsupport::TempDir d;
  // The final move cannot happen: a folder with something in it holds the name.
  std::filesystem::create_directories(d.file("taken/x"));
  bool rename_failed = false;
  EXPECT_FALSE(platform::write_file_whole(d.file("taken"), "data", &rename_failed));
  EXPECT_TRUE(rename_failed);
  EXPECT_EQ(temporaries(d), 0);

  // The temporary file cannot be made: a folder sits at its name.
  const std::string target = d.file("settings.ini");
  testsupport::write_text(target, "old");
  std::filesystem::create_directory(target + ".tmp");
  EXPECT_FALSE(platform::write_file_whole(target, "new", &rename_failed));
  EXPECT_FALSE(rename_failed);
  EXPECT_EQ(testsupport::read_text(target), "old");

  EXPECT_FALSE(platform::write_file_whole(d.file("no-such-folder/f"), "data"));
}

TEST(WholeFile, NeverWritesThroughALinkAtTheTemporaryName) {
  testsupport::TempDir d;
  const std::string target = d.file("Playlist.xml");
  const std::string victim = d.file("victim");
  testsupport::write_text(victim, "keep me");
  std::filesystem::create_symlink(victim, target + ".tmp");
  ASSERT_TRUE(platform::write_file_whole(target, "playlist"));
  EXPECT_EQ(testsupport::read_text(victim), "keep me");
  EXPECT_EQ(testsupport::read_text(target), "playlist");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

// A writer killed at any moment leaves the old file or the new one, never a torn mix.
TEST(WholeFile, AKillAtAnyMomentLeavesTheOldOrTheNewFile) {
  testsupport::TempDir d;
  const std::string target = d.file("library.cache");
  const std::string a(256 * 1024, 'a');
  const std::string b(384 * 1024, 'b');
  ASSERT_TRUE(platform::write_file_whole(target, a));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) platform::write_file_whole(target, i % 2 ? a : b);
    }
    // Each round lets the writer run a little longer, so the kill lands in different steps.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500 + 700 * round);
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = testsupport::read_text(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
