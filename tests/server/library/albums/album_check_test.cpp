/*
 * Runs the built vestamar program through a shell and compares its exit code, output and report
 * files with exact expected text. The album tests write a tab-separated dump into a temporary
 * directory and read back the report made from it; the name test passes names straight on the
 * command line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/command_output.h"

namespace {

using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

// stderr is merged into the returned text. The shell splits args, so names with spaces must come
// quoted.
std::string run(const std::string& args, int& code) {
  std::string cmd = std::string(ORVANE_BIN_DIR) + "/vestamar " + args + " 2>&1";
  int status = 0;
  std::string out = testsupport::command_output(cmd, &status);
  // A program that could not be run or was ended by a signal gives -1, which no normal exit code
  // can equal.
  code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(AlbumCheck, ReportOfADump) {
  TempDir dir;
  // Windows-style and native paths, a CRLF line, a short line, a line without a folder.
  write_text(dir.file("dump.tsv"),
             "C:\\M\\A\\01 x.flac\tA\t\t\t1\tx\t\t\r\n"
             "/m/B/CD1/01.flac\tB\t\tArt;;Two\t1\tone\t96000\t24\n"
             "/m/B/CD2/01.flac\tB\t\tArt\t1\tone\t96000\t24\n"
             "/m/C/Title/01.flac\tT\tBand\t\t1\tt\t44100\t16\n"
             "/m/D/Title/01.dsf\tT\tBand\t\t1\tt\t2822400\t1\n"
             "short\tline\n"
             "nofolder.flac\tA\t\t\t1\tx\t\t\n");
  int code = 0;
  std::string out = run("--album-test " + dir.file("dump.tsv") + " " + dir.file("report.txt"), code);
  EXPECT_EQ(code, 0);
  // Of seven lines, the short one and the one without a folder are not counted. CD1 and CD2 merge
  // into one album under /m/B, and the two albums T by Band get a label to tell their formats
  // apart.
  const std::string head = "tracks 5, albums 4, with a [label] 2, made of several disc folders 1\n";
  EXPECT_EQ(out, head);
  EXPECT_EQ(read_text(dir.file("report.txt")),
            head + "\n"
                   "A\t\t1 tracks\tC:\\M\\A\n"
                   "B\tArt\t2 tracks, 2 disc folders\t/m/B\n"
                   "T [DSF DSD64]\tBand\t1 tracks\t/m/D/Title\n"
                   "T [FLAC 16/44.1]\tBand\t1 tracks\t/m/C/Title\n");
}

TEST(AlbumCheck, EmptyAndMissingDumps) {
  TempDir dir;
  write_text(dir.file("empty.tsv"), "");
  int code = 0;
  std::string out = run("--album-test " + dir.file("empty.tsv") + " " + dir.file("r1.txt"), code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_text(dir.file("r1.txt")), "tracks 0, albums 0, with a [label] 0, made of several disc folders 0\n\n");

  // An unreadable dump gives code 2 and leaves no report behind, unlike an empty one, which is
  // valid and reports zeros.
  out = run("--album-test " + dir.file("missing.tsv") + " " + dir.file("r2.txt"), code);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "can't read " + dir.file("missing.tsv") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("r2.txt")));
}

TEST(NameCheck, PrintsThePartsOfEachName) {
  int code = 0;
  std::string out = run("--name-test 'Artist - Album - 03 - Title' '1-02 Title'", code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "Artist - Album - 03 - Title\n  artist=[Artist] album=[Album] disc=0 track=3 title=[Title]\n"
            "1-02 Title\n  artist=[] album=[] disc=1 track=2 title=[Title]\n");
}

}  // namespace
