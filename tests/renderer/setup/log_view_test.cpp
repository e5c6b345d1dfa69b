// The log tail and clear.
#include <gtest/gtest.h>

#include "renderer/setup/log_view.h"
#include "tests/renderer/setup/setup_fixture.h"

namespace {

using setuptest::SetupSite;
using testsupport::read_text;
using testsupport::write_text;

TEST(LogTail, CutsAtTheFirstWholeLine) {
  testsupport::TempDir d;
  std::string big;
  // Lines of varying length with bytes that are not UTF-8, so a tail that decoded or repaired text
  // would differ. The resize below brings the file to exactly 300000 bytes.
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " \xff\xfe invalid bytes stay\n";
  big.resize(300000);
  write_text(d.file("big"), big);
  const std::string tail = read_file_tail(d.file("big"), kLogTailBytes);
  // 300000 - 37856 = 262144, the tail's limit. That point falls inside a line, so the expected
  // text starts after the next LF.
  const std::string from = big.substr(37856);
  EXPECT_EQ(tail, from.substr(from.find('\n') + 1));

  write_text(d.file("small"), "first\nsecond\n");
  EXPECT_EQ(read_file_tail(d.file("small"), kLogTailBytes), "first\nsecond\n");

  // One byte over the limit: the tail starts inside the only line, and dropping that partial line
  // leaves nothing.
  write_text(d.file("one-lf"), std::string(kLogTailBytes, 'x') + "\n");
  EXPECT_EQ(read_file_tail(d.file("one-lf"), kLogTailBytes), "");
  // With no LF in the tail there is no line to cut at, so all of its bytes are returned.
  write_text(d.file("no-lf"), std::string(kLogTailBytes + 5, 'y'));
  EXPECT_EQ(read_file_tail(d.file("no-lf"), kLogTailBytes), std::string(kLogTailBytes, 'y'));
  EXPECT_EQ(read_file_tail(d.file("missing"), kLogTailBytes), "");

  // A 300 MB log: only its end is read, and no more than the limit comes back.
  {
    std::ofstream f(d.file("huge"), std::ios::binary);
    // Seeking past the end leaves a gap that reads as zero bytes. The tail begins in it, and
    // everything up to the first LF is dropped as a partial line.
    f.seekp(300ll * 1024 * 1024 - 12);
    f << "\nlast line\n";
  }
  EXPECT_EQ(read_file_tail(d.file("huge"), kLogTailBytes), "last line\n");
}

TEST_F(SetupSite, LogViewWithoutAFileSaysSoAndClearFails) {
  running.logFile.clear();  // the handlers hold this record: the default path is consulted
  auto r = client().Get("/renderer/api/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "There is no log file (" + dir.file("default/Quenrick.log") + ").");
  // The failure is told in the body; the status is still 200.
  r = post("/renderer/api/log/clear", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"Could not clear the log file.\"}");

  // An old log at the default path is shown and emptied.
  std::filesystem::create_directories(dir.path / "default");
  write_text(dir.file("default/Quenrick.log"), "old run\n");
  r = client().Get("/renderer/api/log");
  EXPECT_EQ(r->body, "old run\n");
  r = post("/renderer/api/log/clear", "");
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(read_text(dir.file("default/Quenrick.log")), "");
}

}  // namespace
