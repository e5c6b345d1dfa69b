#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "server/base/server_config.h"
#include "server/base/server_log.h"
#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/media_serving.h"
#include "server/upnp/media_streams.h"
#include "server/upnp/server_http.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kTrack = 0x1111222233334444ULL;
constexpr uint64_t kFolder = 0x00000000000000f0ULL;
// Far more than the sockets buffer, so a client that stops reading stalls the transfer.
constexpr uint64_t kLong = 0x0000000000001000ULL;
constexpr uint64_t kLongBytes = 64u << 20;
constexpr time_t kTestWriteTimeoutSec = 1;
constexpr size_t kTestKeepAliveMax = 4;
constexpr time_t kTestKeepAliveTimeoutSec = 2;

const std::string kSoapBody = "<ConnectionID>0</ConnectionID>";
const std::string kSoapPost =
    "POST /ctl/ConnectionManager HTTP/1.1\r\nHost: x\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo\"\r\n"
    "Content-Type: text/xml\r\nContent-Length: " +
    std::to_string(kSoapBody.size()) + "\r\n\r\n" + kSoapBody;

std::string get(const std::string& method, const std::string& path, const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: fast-test\r\n" + extra + "\r\n";
}

struct Answer {
  int status = 0;
  std::string head;   // status and header lines, each ending in CRLF
  std::string lower;  // the same, lower-cased, for finding header names
  std::string body;
  // `name` in lower case.
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "(none)";
    return head.substr(at + key.size(), head.find("\r\n", at + key.size()) - at - key.size());
  }
};

// One keep-alive connection read answer by answer; bytes of a later answer stay buffered.
class RawConnection {
 public:
  explicit RawConnection(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The next answer; status 0 when the server closed or went silent first. A HEAD
  // answer's Content-Length announces no body.
  Answer next(bool head_request = false) {
    Answer a;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    a.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    a.lower = a.head;
    std::transform(a.lower.begin(), a.lower.end(), a.lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    a.status = std::atoi(a.head.c_str() + 9);
    const std::string cl = a.header("content-length");
    const size_t length = head_request || cl == "(none)" ? 0 : std::stoul(cl);
    while (buffer_.size() < length)
      if (!fill()) return Answer{};
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }
  // True when the server has closed the connection with nothing more to say.
  bool closed_by_server() { return buffer_.empty() && !fill(); }
  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A track, a long track and a folder with a cover, served by the media server's own
// server with a short write time-out and a small keep-alive count.
class MediaFastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = pseudo_random_bytes(2 * kMediaPieceBytes + 4321, 3);
    cover = pseudo_random_bytes(900, 4);
    testsupport::write_text(dir.file("song.flac"), audio);
    testsupport::write_text(dir.file("cover.png"), cover);
    testsupport::write_text(dir.file("long.flac"), "");
    std::filesystem::resize_file(dir.file("long.flac"), kLongBytes);
    publish_library(true);

    configure_server_http(server);
    server.set_write_timeout(kTestWriteTimeoutSec, 0);
    server.set_keep_alive_max_count(kTestKeepAliveMax);
    server.set_keep_alive_timeout(kTestKeepAliveTimeoutSec);
    register_server_routes(server, cfg);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server.stop();
    thread.join();
    library::publish_snapshot(std::make_shared<library::Index>());
  }
  static std::string media(uint64_t id) { return "/media/" + library::format_id(id) + ".flac"; }

  // A new snapshot of the library, as a rescan publishes it.
  void publish_library(bool with_track) {
    auto index = std::make_shared<library::Index>();
    auto add = [&](uint64_t id, bool folder, const std::string& path, const std::string& name) -> library::LibraryEntry& {
      library::LibraryEntry& e = index->entries[id];
      e.id = id;
      e.is_folder = folder ? 1 : 0;
      e.path = path;
      e.name = name;
      e.extension = "flac";
      e.audio_type = library::kAudioFlac;
      return e;
    };
    if (with_track) add(kTrack, false, dir.file("song.flac"), "song");
    add(kLong, false, dir.file("long.flac"), "long");
    auto& folder = add(kFolder, true, dir.path.string(), "album");
    folder.extras.edit().cover_path = dir.file("cover.png");
    folder.extras.edit().cover_extension = "png";
    index->root_folders.push_back(kFolder);
    library::publish_snapshot(index);
  }

  testsupport::TempDir dir;
  std::string audio;
  std::string cover;
  ServerConfig cfg;
  MediaFastServer server;
  std::thread thread;
  int port = 0;
};

// Media answers and the library's own answers take turns on one connection, also when
// the next request arrives together with the one before it.
TEST_F(MediaFastPath, KeepAliveMixesMediaAndSoap) {
  RawConnection c(port);
  ASSERT_TRUE(c.ok());
  c.send(get("GET", media(kTrack), "Range: bytes=100-199\r\n") + kSoapPost);
  Answer a = c.next();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, audio.substr(100, 100));
  EXPECT_EQ(a.header("content-range"), "bytes 100-199/" + std::to_string(audio.size()));
  EXPECT_EQ(a.header("keep-alive"), "timeout=" + std::to_string(kTestKeepAliveTimeoutSec) + ", max=" + std::to_string(kTestKeepAliveMax));
  a = c.next();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<Status>OK</Status>"), std::string::npos);

  // After the library's answer the connection still takes media requests, pipelined too.
  c.send(get("GET", media(kTrack)) + get("GET", "/art/" + library::format_id(kFolder) + ".png"));
  a = c.next();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, audio);
  EXPECT_EQ(a.header("transfermode.dlna.org"), "Streaming");
  a = c.next();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, cover);
  EXPECT_EQ(a.header("content-type"), "image/png");
  // The keep-alive count is spent: the fourth answer says so and the server closes.
  EXPECT_EQ(a.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

// HEAD sends the same head as GET and no body, so the next answer on the connection
// starts where it should.
TEST_F(MediaFastPath, HeadAnswersCarryNoBody) {
  RawConnection c(port);
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string extra;
    int status;
    std::string length;
    std::string content_range;
  };
  const std::string L = std::to_string(audio.size());
  const std::vector<Case> cases = {
      {"", 200, L, "(none)"},
      {"Range: bytes=-10\r\n", 206, "10", "bytes " + std::to_string(audio.size() - 10) + "-" +
                                              std::to_string(audio.size() - 1) + "/" + L},
      {"Range: bytes=" + L + "-\r\n", 416, "0", "bytes */" + L},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.extra);
    c.send(get("HEAD", media(kTrack), k.extra));
    Answer head = c.next(true);
    EXPECT_EQ(head.status, k.status);
    EXPECT_EQ(head.header("content-length"), k.length);
    EXPECT_EQ(head.header("content-range"), k.content_range);
    EXPECT_EQ(head.header("accept-ranges"), "bytes");
    EXPECT_EQ(head.header("contentfeatures.dlna.org"), "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  }
  c.send(get("GET", media(kTrack), "Range: bytes=0-9\r\n"));
  Answer a = c.next();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, audio.substr(0, 10));
  EXPECT_TRUE(wait_for_no_media_streams(std::chrono::seconds(5)));
}

// A client that stops reading loses its connection once the write time-out has passed
// without progress, and its transfer leaves the open-media count.
TEST_F(MediaFastPath, StalledReaderIsDroppedAfterTheWriteTimeout) {
  testsupport::CapturedLog log;
  server_log_init(2, true);
  RawConnection c(port, 4096);
  ASSERT_TRUE(c.ok());
  c.send(get("GET", media(kLong)));
  char first[16];
  ASSERT_GT(::recv(c.fd(), first, sizeof first, 0), 0);
  EXPECT_EQ(open_media_streams(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_no_media_streams(std::chrono::seconds(kTestWriteTimeoutSec + 4)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kTestWriteTimeoutSec * 1000 - 200));
  EXPECT_TRUE(log.wait_for("ended early: the client closed the connection\n"));
  server_log_init(1, true);
  // Draining what the sockets held ends at the server's close, not at the file's end.
  char sink[65536];
  uint64_t got = 0;
  ssize_t n;
  while ((n = ::recv(c.fd(), sink, sizeof sink, 0)) > 0) got += static_cast<uint64_t>(n);
  EXPECT_EQ(n, 0);
  EXPECT_LT(got, kLongBytes);
}

// Requests the fast path leaves alone reach the library whole: an invalid range and a
// percent-encoded id are its answers, and the connection goes on afterwards.
TEST_F(MediaFastPath, OtherRequestsReachTheLibraryUntouched) {
  RawConnection c(port);
  ASSERT_TRUE(c.ok());
  c.send(get("GET", media(kTrack), "Range: bytes=500-100\r\n"));
  Answer a = c.next();
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header("content-range"), "(none)");
  c.send(get("GET", "/media/%31" + library::format_id(kTrack).substr(1) + ".flac"));
  a = c.next();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, audio);
  c.send(get("GET", media(kTrack), "Range: bytes=0-1,10-11\r\n"));
  a = c.next();
  EXPECT_EQ(a.status, 206);
  EXPECT_NE(a.header("content-type").find("multipart/byteranges"), std::string::npos);
}

// A connection keeps its last file open between ranges; what it sends still follows
// the library: a track replaced on disk and rescanned is sent as it now is, one taken
// out of the library is not found, and other files on the connection are their own.
TEST_F(MediaFastPath, KeptFileFollowsTheLibrary) {
  RawConnection c(port);
  ASSERT_TRUE(c.ok());
  c.send(get("GET", media(kTrack), "Range: bytes=10-19\r\n"));
  EXPECT_EQ(c.next().body, audio.substr(10, 10));

  const std::string fresh = pseudo_random_bytes(5000, 9);
  testsupport::write_text(dir.file("song.flac.new"), fresh);
  std::filesystem::rename(dir.file("song.flac.new"), dir.file("song.flac"));
  publish_library(true);
  c.send(get("GET", media(kTrack), "Range: bytes=10-19\r\n"));
  Answer a = c.next();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, fresh.substr(10, 10));
  EXPECT_EQ(a.header("content-range"), "bytes 10-19/5000");

  c.send(get("GET", "/art/" + library::format_id(kFolder) + ".png"));
  EXPECT_EQ(c.next().body, cover);
  publish_library(false);
  c.send(get("GET", media(kTrack), "Range: bytes=10-19\r\n"));
  a = c.next();
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(a.body.empty());
}

}  // namespace
