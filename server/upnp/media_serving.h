#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace library {
struct Index;
}  // namespace library

namespace httpserver {

// One file, or a byte slice of one, being sent: shared by the content provider and the
// release callback of the one answer that sends it.
struct OpenFile {
  int handle = -1;
  std::vector<char> buffer;  // at most one piece; allocated on the first read
  uint64_t bytesSent = 0;     // counted only when logName is set
  uint64_t bytesPlanned = 0;
  uint64_t contentLength = 0;  // the slice's length: no read goes past it
  bool readFailed = false;
  bool isHead = false;
  std::string logName;  // empty: no end-of-transfer line
  int logLevel = 0;
  std::chrono::steady_clock::time_point started;
  bool counted = false;  // holds a place in the open-media count
  bool borrowed = false; // the handle belongs to a connection's MediaFileReuse

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

}  // namespace httpserver

inline constexpr size_t kMediaPieceBytes = 262144;

// The last file a keep-alive connection sent, kept open for its next request: a renderer
// reads one track in many ranges. It serves only while the library snapshot it was opened
// under is still the current one, so a rescan's changes are seen at once.
class MediaFileReuse {
 public:
  MediaFileReuse() = default;
  MediaFileReuse(const MediaFileReuse&) = delete;
  MediaFileReuse& operator=(const MediaFileReuse&) = delete;
  ~MediaFileReuse() { forget(); }

  // The open handle of `path` under `snapshot`, or -1.
  int find(const std::shared_ptr<const library::Index>& snapshot, const std::string& path) const;
  // Takes over `fd` (closing the one held before).
  void keep(const std::shared_ptr<const library::Index>& snapshot, const std::string& path, int fd);
  void forget();
  // Gives up the handle without closing it: its new owner closes it.
  void release();

 private:
  std::weak_ptr<const library::Index> snapshot_;
  std::string path_;
  int fd_ = -1;
};

// A file answer whose body the caller copies from the file to the socket itself; the
// response then holds the status and headers only.
struct DirectMediaBody {
  std::shared_ptr<httpserver::OpenFile> file;  // empty: the response is complete as it is
  uint64_t fileOffset = 0;                     // the body's first byte in the file
  uint64_t length = 0;
  MediaFileReuse* reuse = nullptr;  // the connection's kept file, when it keeps one
};

inline constexpr const char* kMediaRoutePattern = R"(/media/([0-9a-fA-F]{16})\.\w+)";
inline constexpr const char* kArtRoutePattern = R"(/art/([0-9a-fA-F]{16})\.\w+)";

// Routes "/media/<16 hex>.<ext>" and "/art/<16 hex>.<ext>" (GET and HEAD).
void serve_media(const httplib::Request& req, httplib::Response& res);
void serve_art(const httplib::Request& req, httplib::Response& res);
// The same answers, with a single-range or whole body left to the caller in `direct`.
void answer_media(const httplib::Request& req, httplib::Response& res, DirectMediaBody* direct);
void answer_art(const httplib::Request& req, httplib::Response& res, DirectMediaBody* direct);

// Sends a file or a slice of it (slice_length 0: the whole file) with byte ranges.
void serve_media_file(const httplib::Request& req, httplib::Response& res, const std::string& path,
                      const std::string& mime, std::string log_name, int end_level,
                      uint64_t slice_offset, uint64_t slice_length, bool count,
                      DirectMediaBody* direct = nullptr,
                      const std::shared_ptr<const library::Index>& snapshot = nullptr);
bool media_read_chunk(httpserver::OpenFile& file, uint64_t slice_offset, uint64_t offset,
                      uint64_t wanted, httplib::DataSink& sink);
struct MultipartRanges;
// The provider of a multipart/byteranges body: offsets are within that body.
bool multipart_read_chunk(httpserver::OpenFile& file, const MultipartRanges& body, uint64_t slice_offset,
                          uint64_t offset, uint64_t wanted, httplib::DataSink& sink);
void log_transfer_end(httpserver::OpenFile& file, bool complete);
// 1234567 -> "1,234,567".
std::string format_byte_count(uint64_t n);
