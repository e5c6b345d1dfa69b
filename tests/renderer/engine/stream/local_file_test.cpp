/*
 * Checks that file URLs stream through the same reader as network ones, with a made-up HTTP header
 * in front of the file's bytes. The range test drives the reader directly and takes the header
 * step itself, while the large-file test goes through open, wait_for_header and drain. The other
 * two cover what is refused: anything but a regular file, and URLs that do not name a local path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "stream_harness.h"
#include "tests/support/temp_dir.h"

namespace streamtest {
namespace {

using LocalFile = StreamTest;

TEST_F(LocalFile, RangesOfAThousandByteFile) {
  testsupport::TempDir dir;
  const std::string content = pattern(1000, 9);
  testsupport::write_text(dir.file("a b.wav"), content);
  const std::string url = "file://" + dir.path.string() + "/a%20b.wav";
  struct Case {
    // Both ends are inclusive and a last of 0 means up to the end of the file: 100 and 0 give
    // bytes 100-999, which is 900 bytes, and 10 and 19 give 10. A start of 1000 is already past
    // the last byte, 999, so it gets a 416 and no body.
    uint64_t start, last;
    const char* header;
    size_t from, count;
  } cases[] = {
      {0, 0, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", 0, 1000},
      {100, 0,
       "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 100-999/1000\r\n"
       "Content-Length: 900\r\n\r\n",
       100, 900},
      {10, 19,
       "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 10-19/1000\r\n"
       "Content-Length: 10\r\n\r\n",
       10, 10},
      {1000, 0, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_EQ(net_open_file(url.c_str(), c.start, c.last, kStreamStartThreshold, true),
              READER_QUEUED);
    std::string header;
    // Polls for about two seconds at most; if no header comes, the string stays empty and the
    // comparison below fails.
    for (int i = 0; i < 2000 && header.empty(); ++i) {
      {
        std::lock_guard<std::mutex> hold(g_buffer1.lock);
        if (g_reader.state == READER_HEADERS) header.assign(g_reader.header, g_reader.header_length);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(header, c.header);
    {
      std::lock_guard<std::mutex> hold(g_buffer1.lock);
      // Accepting the header is normally the connection step's work, which this test leaves out,
      // so it moves the reader on to the body by hand and wakes it.
      g_reader.state = READER_BODY;
    }
    reader_wake();
    Drained d = drain();
    EXPECT_EQ(d.end_code, kEndNormal);
    EXPECT_TRUE(d.bytes == content.substr(c.from, c.count));
  }
  std::string part(10, '\0');
  // 990 + 10 ends exactly at the file's 1000 bytes and succeeds; 995 + 10 would need 1005, and
  // that fails as a whole instead of giving a short read.
  EXPECT_TRUE(read_local_range(url.c_str(), 990, 10, part.data()));
  EXPECT_EQ(part, content.substr(990));
  EXPECT_FALSE(read_local_range(url.c_str(), 995, 10, part.data()));
}

TEST_F(LocalFile, ALargeFileStreamsThroughTheControllerPath) {
  testsupport::TempDir dir;
  // With the four marker bytes this makes 3145737 bytes, about twelve times Buffer1, so the ring
  // has to fill and wrap repeatedly.
  const std::string content = pattern(3 * 1024 * 1024 + 5, 4);
  testsupport::write_text(dir.file("t.flac"), "fLaC" + content);
  ASSERT_TRUE(open("file://localhost" + dir.path.string() + "/t.flac"));
  wait_for_header();
  ASSERT_EQ(g_connection.phase, kPhaseHeaderAccepted);
  EXPECT_EQ(rec.current.content_length, content.size() + 4);
  ASSERT_EQ(rec.selected.size(), 1u);
  EXPECT_EQ(rec.selected[0].letter, kDecoderFlac);
  Drained d = drain();
  EXPECT_EQ(d.end_code, kEndNormal);
  EXPECT_TRUE(d.bytes == "fLaC" + content);
}

TEST_F(LocalFile, AnythingButARegularLocalFileIsRefusedAtOnce) {
  testsupport::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; the
  // one-second limit below would show such a wait.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string url;
    const char* log;
  } cases[] = {
      {"file://" + dir.file("fifo"), "local file: not a regular file"},
      {"file://" + dir.file("folder"), "local file: not a regular file"},
      {"file:///dev/null", "local file: not a regular file"},
      {"file://" + dir.file("missing.flac"), ": not found"},
      {"file://nas/share/x.wav", "local file: not a local path"},
      {"file:relative/x.wav", "local file: not a local path"},
      {"file:///a%00b", "local file: not a local path"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(open(c.url)) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.url;
    EXPECT_TRUE(logged(c.log)) << c.url;
  }
}

TEST_F(LocalFile, PathsFromFileUrls) {
  struct Case {
    const char* url;
    // Escapes are decoded once, so %25 becomes a percent sign and %2F a slash, while a broken one
    // such as %zz or a cut-off %2 stays as written. The query and fragment are dropped, and
    // localhost matches in either case. An encoded zero byte is refused.
    const char* path;  // null: refused
  } cases[] = {
      {"file:///music/a%20b.flac", "/music/a b.flac"},
      {"FILE://LOCALHOST/music/x.wav", "/music/x.wav"},
      {"file:/music/x.wav?t=1#f", "/music/x.wav"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///100%25%zz", "/100%%zz"},
      {"file:///a%2", "/a%2"},
      {"file://nas/share/x.wav", nullptr},
      {"file:C:/x.wav", nullptr},
      {"file:///a%00", nullptr},
      {"http://h/x", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> p = local_path_from_url(c.url);
    // value_or turns an unexpected refusal into a readable mismatch, so an empty optional is not
    // dereferenced.
    if (c.path) {
      EXPECT_EQ(p.value_or("<refused>"), c.path) << c.url;
    } else {
      EXPECT_FALSE(p) << c.url;
    }
  }
}

}  // namespace
}  // namespace streamtest
