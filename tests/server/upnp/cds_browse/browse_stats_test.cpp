/*
 * Checks what the server logs about browsing clients: a summary per client once it falls quiet, a
 * list of the objects in an answer, and a line per Browse. Time comes from two fake clocks that
 * the tests move by hand, so no test sleeps. Log text is read by capturing stderr around the
 * calls, and the log level is set before each capture because it decides which lines appear.
 * Sessions and clocks are shared by the whole process, so SetUp flushes what an earlier test left
 * behind.
 */
#include <gtest/gtest.h>

#include "server/base/server_log.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_writer.h"
#include "tests/server/upnp/cds_browse/cds_fixture.h"

namespace {

// Counts nanoseconds and is never set back, not even between tests. A session's idle time
// therefore cannot come out negative.
int64_t g_steady = 0;
// 2026-12-21 12:00:00 UTC in 100-ns ticks.
int64_t g_wall = 1797854400LL * 10'000'000;
int64_t steady_now() { return g_steady; }
int64_t wall_now() { return g_wall; }

// Counts matches that do not overlap, so two on one line count as two. The text sought must not be
// empty, or pos would never advance.
int count_lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

class BrowseStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clocks go in before the flush, so that leftover sessions are judged by the advanced
    // time. The capture swallows the lines the flush may write.
    set_cds_clocks(wall_now, steady_now);
    g_steady += 3600'000'000'000LL;  // every test starts after the last one's sessions went quiet
    server_log_init(1, true);
    testing::internal::CaptureStderr();
    flush_cds_sessions();
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    // Null takes the fake clocks out again, so later tests do not run on a clock that stands
    // still.
    set_cds_clocks(nullptr, nullptr);
    server_log_init(1, true);
  }
  // Requests from a client, then quiet long enough; the summary line it leaves.
  std::string visit(const std::string& client, int browses, int searches, uint64_t bytes = 0) {
    // The Browse requests are counted before the wall clock moves and the searches after it, which
    // gives the summary a first and a last time that differ.
    for (int i = 0; i < browses; ++i) count_cds_request(client, CdsRequestKind::kBrowse);
    g_wall += 50'000'000;  // five seconds later
    for (int i = 0; i < searches; ++i) count_cds_request(client, CdsRequestKind::kSearch);
    count_cds_bytes(client, bytes);
    // Moves on by exactly the idle limit, so the tests also fix that reaching the limit is enough
    // to end a session.
    g_steady += kCdsSessionIdleNs;
    testing::internal::CaptureStderr();
    count_cds_request("10.0.0.99", CdsRequestKind::kBrowse);  // any later request writes it
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(BrowseStatsTest, AQuietClientGetsOneSummaryLine) {
  const std::string text = visit("192.168.1.20", 40, 2);
  // visit() has already moved the wall clock by 50,000,000 ticks of 100 ns, so the first request
  // lies five seconds before the present value.
  const std::string first = clock_time_text(g_wall - 50'000'000), last = clock_time_text(g_wall);
  EXPECT_NE(text.find("[INFO] [cds] browsing from 192.168.1.20: 42 requests (40 Browse, 2 Search) " + first +
                      " - " + last + "\n"),
            std::string::npos)
      << text;
  // The summarized session is gone, while the request that triggered the line has opened one of
  // its own.
  EXPECT_EQ(cds_sessions_copy().count("192.168.1.20"), 0u);
  EXPECT_EQ(cds_sessions_copy().at("10.0.0.99").browseCount, 1u);
}

TEST_F(BrowseStatsTest, LabelsBytesAndLevels) {
  // These two visits pin the boundary of the label: 101 requests are a "sync", 100 are still
  // "browsing".
  EXPECT_NE(visit("192.168.1.21", 101, 0).find("sync from 192.168.1.21: 101 requests (101 Browse, 0 Search) "),
            std::string::npos);
  EXPECT_NE(visit("192.168.1.22", 100, 0).find("browsing from 192.168.1.22: 100 requests"), std::string::npos);
  server_log_init(2, true);
  EXPECT_NE(visit("192.168.1.23", 1, 1, 1234567).find("(1 Browse, 1 Search, 1,234,567 bytes sent) "),
            std::string::npos);
  server_log_init(1, true);
  // Bytes count only at level 2.
  EXPECT_NE(visit("192.168.1.24", 1, 0, 99).find("(1 Browse, 0 Search) "), std::string::npos);
  server_log_init(0, true);
  // At level 0 the visit leaves neither a line nor a session behind.
  EXPECT_EQ(visit("192.168.1.25", 5, 5), "");
  EXPECT_EQ(cds_sessions_copy().count("192.168.1.25"), 0u);
  // With the second argument false, nothing reaches stderr even at level 1.
  server_log_init(1, false);
  EXPECT_EQ(visit("192.168.1.26", 5, 5), "");
}

TEST_F(BrowseStatsTest, DebugLinesListAtMostTwoHundredObjects) {
  std::string didl = kDidlPrologue;
  // 250 folders exceed the limit of 200, and the track appended after them lies beyond it as well.
  for (int i = 0; i < 250; ++i)
    didl += didl_folder_container("X" + std::to_string(i), "0", "T &amp; " + std::to_string(i), 0);
  didl += "<item id=\"F1\" parentID=\"F\" restricted=\"1\"><dc:title>Song</dc:title>"
          "<upnp:class>object.item.audioItem.musicTrack</upnp:class><dc:creator>A &amp; B</dc:creator></item>";
  server_log_init(2, true);
  testing::internal::CaptureStderr();
  log_didl_objects(didl);
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(text, "[DEBUG] [cds]   folder X"), 200);
  // The title was given to the writer with "&amp;" as plain text and comes back the same, so
  // escaping and unescaping cancel out.
  EXPECT_NE(text.find("[DEBUG] [cds]   folder X0  T &amp; 0\n"), std::string::npos);

  testing::internal::CaptureStderr();
  // Starts at the item, so the track is now the first object and not the 251st. Its hand-written
  // "A &amp; B" is decoded once, to "A & B".
  log_didl_objects(didl.substr(didl.find("<item")));
  text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("[cds]   track F1  Song  | A & B\n"), std::string::npos) << text;

  server_log_init(1, true);
  testing::internal::CaptureStderr();
  log_didl_objects(didl);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BrowseStatsTest, BrowseLineEndsWithTheAddressSummary) {
  publish_cds_library(make_big_library(1, 25));
  server_log_init(2, true);
  testing::internal::CaptureStderr();
  browse("A", "BrowseDirectChildren");
  // Leaves out the index and the count, which are logged as 0+0 and return all 25 tracks. The
  // inner browse logs a line too, so the checks below search the text and do not compare it whole.
  const CdsAnswer album = parse_answer(content_directory_dispatch(
      "Browse", {{"ObjectID", browse("A", "BrowseDirectChildren").ids[0]}, {"BrowseFlag", "BrowseDirectChildren"}},
      kCdsContext));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(album.returned, 25u);
  EXPECT_NE(text.find("BrowseDirectChildren 0+0 sort=[] filter=[] -> 25 of 25 (from 192.168.1.77) addresses=25 "
                      "http://\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[DEBUG] [cds] Browse A BrowseDirectChildren 0+0 sort=[] filter=[] -> 1 of 1 (from "
                      "192.168.1.77) addresses=none\n"),
            std::string::npos);
  // At level 1 only metadata requests are logged.
  server_log_init(1, true);
  testing::internal::CaptureStderr();
  browse("A", "BrowseDirectChildren");
  browse("A", "BrowseMetadata");
  const std::string quiet = testing::internal::GetCapturedStderr();
  // Two requests leave one line: the one for children is silent at this level, and the one for
  // metadata is written as INFO.
  EXPECT_EQ(count_lines(quiet, "[cds] Browse A"), 1);
  EXPECT_NE(quiet.find("[INFO] [cds] Browse A BrowseMetadata"), std::string::npos);
}

}  // namespace
