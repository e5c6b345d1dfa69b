/*
 * Serves a small library from a temporary folder over HTTP and compares the answers byte by byte
 * with the files behind them. SetUp writes the files and publishes an index describing them, and
 * the tests ask for /media and /art URLs built from the entry ids. The index, the log level and
 * the count of open media streams are shared by the process, so tests put back what they change or
 * wait for the count to fall to zero. Raw sockets are used where a client has to stall, or where
 * the request has to arrive exactly as written.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "server/base/server_log.h"
#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/upnp/media_serving.h"
#include "server/upnp/media_streams.h"
#include "server_test_http.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kTrack = 0x1111222233334444ULL;
constexpr uint64_t kFolder = 0x00000000000000f0ULL;
constexpr uint64_t kBareFolder = 0x00000000000000f1ULL;
constexpr uint64_t kPictured = 0x5555666677778888ULL;
constexpr uint64_t kGone = 0x0000000000000abcULL;
constexpr uint64_t kEmpty = 0x0000000000000eeeULL;
// Far larger than what the sockets can buffer, so a client that stops reading holds
// its transfer open.
constexpr uint64_t kLong = 0x0000000000001000ULL;
// 64u << 20 is 67,108,864 bytes.
constexpr uint64_t kLongBytes = 64u << 20;
// Tracks and a cover that became links after the scan: out of the folder, and into it.
constexpr uint64_t kOutside = 0x0000000000002000ULL;
constexpr uint64_t kLinkedIn = 0x0000000000002001ULL;
constexpr uint64_t kLinkedFolder = 0x0000000000002002ULL;
// The embedded picture is bytes 1000 to 1299 of song.flac, so a slip in the offset or length would
// return neighbouring audio bytes.
constexpr uint64_t kPictureOffset = 1000;
constexpr uint32_t kPictureLength = 300;

// A fixed seed gives the same bytes on every run, and irregular content makes a slice taken from
// the wrong offset differ from the expected one.
std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A library of one folder with a cover file, a track, a track with an embedded
// picture, a track whose file is gone and an empty track.
class MediaServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three full pieces and a remainder, so that a whole transfer crosses piece borders and ends
    // on a short piece.
    audio = pseudo_random_bytes(3 * kMediaPieceBytes + 12345, 7);
    cover = pseudo_random_bytes(777, 9);
    testsupport::write_text(dir.file("song.flac"), audio);
    testsupport::write_text(dir.file("cover.png"), cover);
    testsupport::write_text(dir.file("empty.wav"), "");
    testsupport::write_text(dir.file("long.flac"), "");
    // Growing the empty file gives it its length without writing 64 MiB of data. It reads as
    // zeros.
    std::filesystem::resize_file(dir.file("long.flac"), kLongBytes);

    auto index = std::make_shared<library::Index>();
    // Creates the entry under its id and returns a reference to it, so that the caller can add a
    // cover or a picture.
    auto add = [&](uint64_t id, bool folder, const std::string& path, const std::string& name,
                   const std::string& ext, uint32_t type) -> library::LibraryEntry& {
      library::LibraryEntry& e = index->entries[id];
      e.id = id;
      e.is_folder = folder ? 1 : 0;
      e.path = path;
      e.name = name;
      e.extension = ext;
      e.audio_type = type;
      return e;
    };
    add(kFolder, true, dir.path.string(), "album", "", 0).extras.edit().cover_path = dir.file("cover.png");
    index->entries[kFolder].extras.edit().cover_extension = "png";
    // This path is never created, and the entry has no cover, which makes it the folder without
    // art.
    add(kBareFolder, true, dir.file("nothing"), "nothing", "", 0);
    add(kTrack, false, dir.file("song.flac"), "song", "flac", library::kAudioFlac);
    // Shares song.flac with kTrack but is declared as MP3. Its picture is simply a slice of that
    // file, so the expected bytes can be cut from audio.
    auto& pictured = add(kPictured, false, dir.file("song.flac"), "pictured", "mp3", library::kAudioMp3);
    pictured.tags.picture_offset = kPictureOffset;
    pictured.tags.picture_length = kPictureLength;
    pictured.tags.picture_extension = "jpg";
    add(kGone, false, dir.file("deleted.flac"), "deleted", "flac", library::kAudioFlac);
    add(kEmpty, false, dir.file("empty.wav"), "empty", "wav", library::kAudioWav);
    add(kLong, false, dir.file("long.flac"), "long", "flac", library::kAudioFlac);
    // The files for these last three entries do not exist yet. The test about links creates them
    // under the paths already published here.
    add(kOutside, false, dir.file("outside.flac"), "outside", "flac", library::kAudioFlac);
    add(kLinkedIn, false, dir.file("linked.flac"), "linked", "flac", library::kAudioFlac);
    add(kLinkedFolder, true, dir.file("linked"), "linked", "", 0).extras.edit().cover_path = dir.file("linked/cover.png");
    index->entries[kLinkedFolder].extras.edit().cover_extension = "png";
    // The temporary folder is the library's one root, which makes it the measure of whether an
    // opened file is inside the library.
    index->root_folders.push_back(kFolder);
    library::publish_snapshot(index);
  }
  // Runs before the members are destroyed, so the entries are withdrawn before their files are
  // deleted.
  void TearDown() override { library::publish_snapshot(std::make_shared<library::Index>()); }

  static std::string media(uint64_t id, const std::string& ext = "flac") {
    return "/media/" + library::format_id(id) + "." + ext;
  }
  // The URL ends in .jpg whatever the picture is. The answer's type comes from the entry, so the
  // PNG cover is still sent as image/png.
  static std::string art(uint64_t id) { return "/art/" + library::format_id(id) + ".jpg"; }

  testsupport::TempDir dir;
  std::string audio;
  std::string cover;
  // Declared last and so destroyed first, while dir still holds the files being served.
  ServerTestHttp http;
};

TEST_F(MediaServing, WholeTrackWithDlnaHeaders) {
  auto res = http.client().Get(media(kTrack));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, audio);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(audio.size()));
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/x-flac");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("transferMode.dlna.org"), "Streaming");
  EXPECT_EQ(res->get_header_value("contentFeatures.dlna.org"),
            "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
}

TEST_F(MediaServing, RangesAreAnsweredByteExact) {
  const uint64_t L = audio.size();
  struct Case {
    std::string range;
    int status;
    uint64_t first, last;  // the expected slice when 206
    // False for the row where the 416 carries no Content-Range to compare.
    bool content_range = true;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=300000-600000", 206, 300000, 600000},  // spans two pieces
      {"bytes=-500", 206, L - 500, L - 1},
      {"bytes=" + std::to_string(L - 10) + "-", 206, L - 10, L - 1},
      {"bytes=" + std::to_string(L - 10) + "-" + std::to_string(L + 5000), 206, L - 10, L - 1},
      {"bytes=-" + std::to_string(L + 100), 206, 0, L - 1},
      {"bytes=" + std::to_string(L) + "-", 416, 0, 0},
      {"bytes=" + std::to_string(L + 1000) + "-" + std::to_string(L + 2000), 416, 0, 0},
      // Refused by the HTTP library before routing, without a Content-Range.
      {"bytes=500-100", 416, 0, 0, false},
      {"bytes=-0", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = http.client().Get(media(kTrack), {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 206) {
      // Both ends are inclusive, hence the + 1: bytes 0 to 99 are 100 bytes.
      EXPECT_EQ(res->body, audio.substr(c.first, c.last - c.first + 1));
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(L));
    } else {
      if (c.content_range) {
        EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + std::to_string(L));
      }
      EXPECT_TRUE(res->body.empty());
    }
  }
}

// Each part names its own range and the length of the whole content (of the slice, for
// an embedded picture); the body is exactly the parts and the closing boundary.
TEST_F(MediaServing, SeveralRangesMakeOneMultipartAnswerAndTooManyTheWholeFile) {
  const uint64_t L = audio.size();
  const std::string picture = audio.substr(kPictureOffset, kPictureLength);
  struct Case {
    std::string path, range, mime;
    const std::string* content;
    std::vector<std::pair<uint64_t, uint64_t>> parts;
  };
  // The second row puts the tail first to show that parts come in the order asked for, not by
  // position. In the third, positions count within the 300-byte picture, so "298-" means 298 to
  // 299.
  const std::vector<Case> cases = {
      {media(kTrack), "bytes=0-9,20-29", "audio/x-flac", &audio, {{0, 9}, {20, 29}}},
      {media(kTrack), "bytes=-5, 300000-600000", "audio/x-flac", &audio, {{L - 5, L - 1}, {300000, 600000}}},
      {art(kPictured), "bytes=0-1,298-", "image/jpeg", &picture, {{0, 1}, {298, 299}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    auto res = http.client().Get(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    const std::string type = res->get_header_value("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
    // The boundary is chosen by the server, so it is read from the answer and then used to build
    // the body expected.
    const std::string boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    std::string expected;
    for (const auto& [first, last] : c.parts) {
      // The line break belongs to the delimiter that follows it, so the first part has none before
      // it.
      if (!expected.empty()) expected += "\r\n";
      expected += "--" + boundary + "\r\nContent-Type: " + c.mime + "\r\nContent-Range: bytes " +
                  std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(c.content->size()) +
                  "\r\n\r\n" + c.content->substr(first, last - first + 1);
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
    // Compared as a bool so that a failure prints the first 200 bytes and not two whole binary
    // bodies.
    EXPECT_TRUE(res->body == expected) << res->body.substr(0, 200);
  }

  std::string many = "bytes=0-0";
  // Together with 0-0 this makes 41 ranges, more than the server will answer in parts.
  for (int i = 1; i <= 40; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  auto res = http.client().Get(media(kTrack), {{"Range", many}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), audio.size());
}

TEST_F(MediaServing, HeadSendsTheHeadersOnly) {
  auto res = http.client().Head(media(kTrack));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(audio.size()));
  EXPECT_EQ(res->get_header_value("transferMode.dlna.org"), "Streaming");
  EXPECT_TRUE(res->body.empty());
  // Released once the answer is written, which may be just after the client has it.
  EXPECT_TRUE(wait_for_no_media_streams(std::chrono::seconds(5)));
}

TEST_F(MediaServing, UnservableUrlsAnswer404) {
  const std::vector<std::string> paths = {
      media(kFolder),                      // a folder on the media route
      media(kGone),                        // the file was deleted after the scan
      media(0x7777777777777777ULL),        // an id the snapshot does not hold
      "/media/" + library::format_id(kTrack),  // no extension
      "/media/" + library::format_id(kTrack).substr(1) + ".flac",  // 15 digits
      "/media/0" + library::format_id(kTrack) + ".flac",           // 17 digits
      "/media/..%2F..%2Fetc%2Fpasswd.flac",
      art(kTrack),       // a track without a picture
      art(kBareFolder),  // a folder without a cover file
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto res = http.client().Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  // Refused requests must not leave an entry in the count of open streams either.
  EXPECT_TRUE(wait_for_no_media_streams(std::chrono::seconds(5)));
  auto res = http.client().Get(art(kTrack));
  // A missing cover may be cached for 86,400 s, one day, like any other answer with this header,
  // so a client need not keep asking for it.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "max-age=86400");
}

// Links planted after the scan: what the opened file really is decides, on the library's
// own route and on the fast path alike.
TEST_F(MediaServing, FilesOutsideTheLibraryFoldersAreRefusedWhenOpened) {
  testsupport::TempDir elsewhere;
  testsupport::write_text(elsewhere.file("secret.txt"), "root:x:0:0");
  // The index already points at outside.flac, so the request passes the lookup by id and only the
  // file actually opened shows that it lies elsewhere.
  std::filesystem::create_symlink(elsewhere.file("secret.txt"), dir.file("outside.flac"));
  std::filesystem::create_symlink(dir.file("song.flac"), dir.file("linked.flac"));
  // Here the folder is the link and not the file: linked/cover.png leads to the cover.png written
  // into the other directory below.
  std::filesystem::create_directory_symlink(elsewhere.path, dir.file("linked"));
  testsupport::write_text(elsewhere.file("cover.png"), "private picture");
  // Sends a plain GET without a Range header over a raw socket, which takes the fast path. The
  // body is searched as well as the status, so that no byte of the outside files slips into a 404.
  auto fast = [&](const std::string& target) {
    return raw_exchange(http.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  for (const std::string& target : {media(kOutside), art(kLinkedFolder)}) {
    SCOPED_TRACE(target);
    auto res = http.client().Get(target, {{"Range", "bytes=0-1,3-4"}});  // several ranges: the library's route
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
    const std::string raw = fast(target);
    EXPECT_EQ(raw.rfind("HTTP/1.1 404", 0), 0u) << raw;
    EXPECT_EQ(raw.find("root:"), std::string::npos);
    EXPECT_EQ(raw.find("private"), std::string::npos);
  }
  // The counterpart: a link is not refused for being one. Its target is inside the library folder,
  // so the track is served.
  auto res = http.client().Get(media(kLinkedIn));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, audio);
}

TEST_F(MediaServing, UpperCaseIdsAndAnyExtensionReachTheTrack) {
  std::string id = library::format_id(kTrack);
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The URL needs an extension, but it does not have to match the entry: ".x" still reaches the
  // FLAC track.
  auto res = http.client().Get("/media/" + id + ".x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(http.client().Post(media(kTrack))->status, 404);
}

TEST_F(MediaServing, CoversAreTheirOwnBytes) {
  auto res = http.client().Get(art(kPictured));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, audio.substr(kPictureOffset, kPictureLength));
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("transferMode.dlna.org"), "Interactive");

  // Ranges on embedded art are relative to the picture, so 0-9 means bytes 1000 to 1009 of the
  // file.
  res = http.client().Get(art(kPictured), {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, audio.substr(kPictureOffset, 10));
  // A range past the picture stays inside it, never reaching the rest of the file.
  res = http.client().Get(art(kPictured), {{"Range", "bytes=290-5000"}});
  ASSERT_TRUE(res);
  // 290-5000 is cut to 290-299, the last ten bytes of the picture.
  EXPECT_EQ(res->body, audio.substr(kPictureOffset + 290, 10));

  res = http.client().Get(art(kFolder));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, cover);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
}

TEST_F(MediaServing, EmptyFileIsAnEmptyAnswer) {
  auto res = http.client().Get(media(kEmpty, "wav"), {{"Range", "bytes=0-10"}});
  ASSERT_TRUE(res);
  // No range can be satisfied in an empty file, yet the answer is a plain 200 with no body and not
  // a 416.
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
}

// A GET on a connection with a small receive buffer, of which only the first bytes
// are read: the server stays inside the transfer until the test goes on.
int start_slow_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Has to be set before connect, because the receive window is settled while the connection is
  // being opened. A small window makes the server's sending block sooner.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char first[16];
  // Getting the first bytes proves that the server has begun its answer, so a caller can rely on
  // the transfer being under way. The caller owns the returned descriptor and closes it.
  if (::recv(fd, first, sizeof first, 0) <= 0) return -1;
  return fd;
}

// A client that stops reading keeps its place in the open-media count until it goes.
TEST_F(MediaServing, OpenTransfersAreCountedUntilTheClientGoes) {
  int fd = start_slow_get(http.port, media(kLong));
  ASSERT_GE(fd, 0);
  // At least one, since the transfer cannot finish: its 64 MiB do not fit in the socket buffers
  // and nobody is reading.
  EXPECT_GE(open_media_streams(), 1u);
  ::close(fd);
  EXPECT_TRUE(wait_for_no_media_streams(std::chrono::seconds(5)));
}

using testsupport::CapturedLog;

TEST_F(MediaServing, EndLinesAtDebugLevelTellHowTheTransferEnded) {
  CapturedLog log;
  // Level 2 lets the debug lines through. The last line of the test sets level 1 again, because
  // the setting outlives the test.
  server_log_init(2, true);
  const std::string name = "[DEBUG] [http] GET song.flac";
  // Positions 0 to 262143 inclusive are 262,144 bytes, the number the log line has to show.
  ASSERT_TRUE(http.client().Get(media(kTrack), {{"Range", "bytes=0-262143"}}));
  EXPECT_TRUE(log.wait_for(name + " bytes=0-262143 from 127.0.0.1 (cpp-httplib/0.11.4): sent 262,144 of 262,144 bytes in "));
  EXPECT_TRUE(log.wait_for(" ms, complete\n"));
  ASSERT_TRUE(http.client().Head(media(kTrack)));
  EXPECT_TRUE(log.wait_for("[DEBUG] [http] HEAD song.flac from 127.0.0.1 (cpp-httplib/0.11.4): headers only (HEAD)\n"));

  int fd = start_slow_get(http.port, media(kLong));
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(log.wait_for("[DEBUG] [http] GET long.flac from 127.0.0.1 (slow): sent "));
  EXPECT_TRUE(log.wait_for("ended early: the client closed the connection\n"));

  // The file shrinks under a transfer: the answer stops short at the old size.
  fd = start_slow_get(http.port, media(kLong));
  ASSERT_GE(fd, 0);
  // The server is stalled in the middle of the file when it shrinks, so its next read beyond byte
  // 1000 finds nothing.
  std::filesystem::resize_file(dir.file("long.flac"), 1000);
  char sink[65536];
  // Draining the socket lets the stalled server go on to the read that fails. The loop ends when
  // the server closes the connection.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(log.wait_for("ended early: the file could not be read\n"));
  server_log_init(1, true);
}

TEST(FormatByteCount, GroupsOfThree) {
  // Covers both sides of the first comma, 999 and 1000, and a leading group shorter than three
  // digits, as in 1,234,567.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {1048576, "1,048,576"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_count(n), text);
}

}  // namespace
