/*
 * Turns a media or cover URL into the bytes of one file or of a slice inside it. answer_media and
 * answer_art look up the entry by id in a library snapshot and pass path, type and slice to
 * serve_media_file, which opens or reuses a handle and plans the ranges. A body then leaves in one
 * of three ways: as a span the caller sends, through a multipart provider, or through a plain
 * provider driven by the library. The OpenFile is shared by whoever sends it, and its destructor
 * closes the handle and ends the stream count.
 */
#include "server/upnp/media_serving.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "platform/fs/local_file.h"
#include "server/base/server_log.h"
#include "server/library/library_index.h"
#include "server/library/library_state.h"
#include "server/library/music_folders.h"
#include "server/upnp/byte_ranges.h"
#include "server/upnp/dlna_types.h"
#include "server/upnp/media_streams.h"
#include "shared/log/process_log.h"

namespace {

constexpr const char* kCategory = "http";
constexpr const char* kCoverCacheControl = "max-age=86400";

std::optional<uint64_t> parse_media_id(const std::string& digits) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
  // The whole text must be used and be 16 digits long; 16 hex digits fill 64 bits exactly, so the
  // value cannot overflow.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() != 16) return std::nullopt;
  return id;
}

// The entry a media or cover URL names in the current snapshot; nothing of the request
// besides the id ever reaches the file system.
const library::LibraryEntry* entry_for(const httplib::Request& req,
                                       std::shared_ptr<const library::Index>& snapshot) {
  // The route took "/media/" or "/art/" followed by the 16 digits.
  const size_t slash = req.path.find('/', 1);
  if (slash == std::string::npos) return nullptr;
  auto id = parse_media_id(req.path.substr(slash + 1, 16));
  if (!id) return nullptr;
  // The caller's pointer keeps the index alive for as long as it uses the returned entry.
  snapshot = library::library_snapshot();
  return snapshot ? library::find_track(*snapshot, *id) : nullptr;
}

// The check is on the opened file rather than its path, so a path changed after the open cannot
// alter the answer. With no index at all the file is refused.
bool opened_inside_music_folders(int fd, const std::shared_ptr<const library::Index>& snapshot) {
  const std::shared_ptr<const library::Index> index = snapshot ? snapshot : library::library_snapshot();
  return index && library::open_file_inside_music_folders(fd, *index);
}

void answer_not_found(httplib::Response& res) {
  res.status = 404;
  res.body.clear();
}

}  // namespace

namespace httpserver {

// A borrowed handle stays open for the connection's next request; the stream count is given back
// either way.
OpenFile::~OpenFile() {
  if (handle >= 0 && !borrowed) platform::local_file_close(handle);
  if (counted) media_stream_ended();
}

}  // namespace httpserver

// The snapshot is compared through a weak pointer, which does not keep an outdated index in use
// while the connection idles.
int MediaFileReuse::find(const std::shared_ptr<const library::Index>& snapshot, const std::string& path) const {
  if (fd_ < 0 || !snapshot || path != path_) return -1;
  // Same owner: the very snapshot it was opened under, not one at a reused address.
  if (snapshot_.owner_before(snapshot) || snapshot.owner_before(snapshot_)) return -1;
  return fd_;
}

// Ownership of fd passes here at once. fd must not be the handle already held, since forget closes
// that one first.
void MediaFileReuse::keep(const std::shared_ptr<const library::Index>& snapshot, const std::string& path,
                          int fd) {
  forget();
  snapshot_ = snapshot;
  path_ = path;
  fd_ = fd;
}

void MediaFileReuse::forget() {
  if (fd_ >= 0) platform::local_file_close(fd_);
  release();
}

void MediaFileReuse::release() {
  fd_ = -1;
  snapshot_.reset();
  path_.clear();
}

std::string format_byte_count(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // lead is the size of the short first group: 12345 has lead 2, so the comma falls before index 2
  // and gives 12,345. For 123456 lead is 0, and only the i > 0 test keeps a comma from the front.
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (i % 3) == lead) out += ',';
    out += digits[i];
  }
  return out;
}

// Offsets are relative to the slice; slice_offset moves them into the file. A false result with
// readFailed unset means the sink refused the data, which log_transfer_end reports as a closed
// client.
bool media_read_chunk(httpserver::OpenFile& file, uint64_t slice_offset, uint64_t offset,
                      uint64_t wanted, httplib::DataSink& sink) {
  // The library may ask past the end of the content; never read beyond the slice.
  const uint64_t left = offset < file.contentLength ? file.contentLength - offset : 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>({wanted, left, kMediaPieceBytes}));
  if (want == 0) {
    file.readFailed = true;
    return false;
  }
  // One piece at most; a small range (a renderer seeking) needs no full-sized buffer.
  if (file.buffer.size() < want) file.buffer.resize(file.buffer.empty() ? want : kMediaPieceBytes);
  long n = platform::local_file_read_at(file.handle, slice_offset + offset, file.buffer.data(), want);
  if (n <= 0) {
    file.readFailed = true;
    return false;
  }
  if (!sink.write(file.buffer.data(), static_cast<size_t>(n))) return false;
  if (!file.logName.empty()) file.bytesSent += static_cast<uint64_t>(n);
  return true;
}

// Writes what of the multipart body starts at `offset`: the rest of a part's head or the
// tail as text, or a piece of a range from the file.
bool multipart_read_chunk(httpserver::OpenFile& file, const MultipartRanges& body, uint64_t slice_offset,
                          uint64_t offset, uint64_t wanted, httplib::DataSink& sink) {
  // This is the body offset where the current piece begins. With a 100-byte head and a 10-byte
  // range, offset 105 falls 5 bytes into the range, so at most 5 bytes are read from range.first +
  // 5.
  uint64_t at = 0;
  // Captures the running offset by reference, so it must be called while that still marks the
  // start of the string.
  auto text = [&](const std::string& s) {
    const size_t from = static_cast<size_t>(offset - at);
    return sink.write(s.data() + from, static_cast<size_t>(std::min<uint64_t>(s.size() - from, wanted)));
  };
  for (const auto& part : body.parts) {
    if (offset < at + part.head.size()) return text(part.head);
    at += part.head.size();
    const uint64_t bytes = part.range.last - part.range.first + 1;
    if (offset < at + bytes) {
      const uint64_t within = offset - at;
      // The limit stops at the end of this range; what follows in the body is the next head or the
      // tail, not file data.
      return media_read_chunk(file, slice_offset, part.range.first + within,
                              std::min(wanted, bytes - within), sink);
    }
    at += bytes;
  }
  if (offset < at + body.tail.size()) return text(body.tail);
  file.readFailed = true;
  return false;
}

void log_transfer_end(httpserver::OpenFile& file, bool complete) {
  if (file.logName.empty() || !log_enabled()) return;
  if (!(file.logLevel > 0 || log_debug_on())) return;
  std::string text;
  if (file.isHead) {
    text = file.logName + ": headers only (HEAD)";
  } else {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - file.started)
                        .count();
    text = file.logName + ": sent " + format_byte_count(file.bytesSent) + " of " +
           format_byte_count(file.bytesPlanned) + " bytes in " + std::to_string(ms) + " ms, " +
           (complete          ? "complete"
            : file.readFailed ? "ended early: the file could not be read"
                              : "ended early: the client closed the connection");
  }
  log_line(file.logLevel, kCategory, text);
}

void serve_media_file(const httplib::Request& req, httplib::Response& res, const std::string& path,
                      const std::string& mime, std::string log_name, int end_level,
                      uint64_t slice_offset, uint64_t slice_length, bool count,
                      DirectMediaBody* direct, const std::shared_ptr<const library::Index>& snapshot) {
  auto file = std::make_shared<httpserver::OpenFile>();
  file->started = std::chrono::steady_clock::now();
  file->isHead = req.method == "HEAD";
  file->logName = std::move(log_name);
  file->logLevel = end_level;

  // httplib applies request.ranges when it sends a provider's content, so the list has to be
  // changed in the request itself.
  auto& request = const_cast<httplib::Request&>(req);
  // Whatever the library made of the Range header is replaced by our own reading below.
  request.ranges.clear();

  platform::LocalOpenFailure why;
  int error = 0;
  uint64_t size = 0;
  MediaFileReuse* reuse = direct && snapshot ? direct->reuse : nullptr;
  const int kept = reuse ? reuse->find(snapshot, path) : -1;
  // A kept handle passed the folder check when it was opened under this same snapshot, so only its
  // size is asked again, as the file may have changed in length since.
  if (kept >= 0 && platform::local_file_size(kept, size)) {
    file->handle = kept;
    file->borrowed = true;
  } else {
    file->handle = platform::open_regular_file(path, why, error, &size);
    // A link planted after the scan, or a folder swapped for one, is refused here too.
    if (file->handle >= 0 && !opened_inside_music_folders(file->handle, snapshot)) {
      if (log_enabled()) log_line(kLogWarn, kCategory, "refused " + path + ": it lies outside the library folders");
      platform::local_file_close(file->handle);
      // Without this the destructor would close the handle a second time.
      file->handle = -1;
      answer_not_found(res);
      return;
    }
    if (reuse && file->handle >= 0) {
      reuse->keep(snapshot, path, file->handle);
      file->borrowed = true;
    }
  }
  if (file->handle < 0) {
    if (log_enabled())
      log_line(kLogWarn, kCategory, "could not open " + path + " (error " + std::to_string(error) + ")");
    answer_not_found(res);
    return;
  }
  if (count) {
    file->counted = true;
    media_stream_started();
  }
  uint64_t length = size;
  if (slice_length > 0) {
    // The offset is tested first so that the subtraction cannot wrap. In a file of 1000 bytes a
    // slice of 200 at 900 fails, as only 100 remain.
    if (slice_offset > size || slice_length > size - slice_offset) {
      answer_not_found(res);
      return;
    }
    length = slice_length;
  }
  file->contentLength = length;
  res.set_header("Accept-Ranges", "bytes");

  // Answered before the range plan, so an empty file gives 200 whatever Range asks.
  if (length == 0) {
    res.status = 200;
    res.set_content("", mime.c_str());
    log_transfer_end(*file, true);
    return;
  }

  // Ranges count from the start of the slice, not of the file.
  const RangePlan plan = plan_byte_ranges(req.get_header_value("Range"), length);
  if (plan.answer == RangeAnswer::kUnsatisfiable) {
    file->bytesPlanned = 0;
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(length));
    res.set_content("", mime.c_str());
    log_transfer_end(*file, true);
    return;
  }
  // For a slice at 5000 of length 2000, "bytes=100-199" gives fileOffset 5100, length 100 and
  // Content-Range "bytes 100-199/2000".
  if (direct && plan.ranges.size() <= 1) {
    file->bytesPlanned = planned_bytes(plan, length);
    res.status = plan.answer == RangeAnswer::kPartial ? 206 : 200;
    res.set_header("Content-Type", mime);
    direct->fileOffset = slice_offset;
    direct->length = length;
    if (!plan.ranges.empty()) {
      const ByteRange& r = plan.ranges.front();
      res.set_header("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                          "/" + std::to_string(length));
      direct->fileOffset += r.first;
      direct->length = r.last - r.first + 1;
    }
    direct->file = std::move(file);
    return;
  }
  // The provider may outlive this request on the connection: the answer owns its handle.
  if (file->borrowed) {
    // The borrowed flag is set only where reuse is not null, so no test is needed here. Clearing
    // the flag makes the destructor close the handle.
    reuse->release();
    file->borrowed = false;
  }
  file->bytesPlanned = planned_bytes(plan, length);

  if (plan.ranges.size() > 1) {
    // Several ranges: the multipart body is ours, each part's Content-Range naming the
    // content length; the library sends it as a body of known length.
    auto body = std::make_shared<const MultipartRanges>(
        plan_multipart(plan.ranges, length, mime, make_multipart_boundary()));
    res.status = 206;
    res.set_content_provider(
        static_cast<size_t>(body->size), ("multipart/byteranges; boundary=" + body->boundary).c_str(),
        [file, body, slice_offset](size_t offset, size_t wanted, httplib::DataSink& sink) {
          return multipart_read_chunk(*file, *body, slice_offset, offset, wanted, sink);
        },
        [file](bool success) { log_transfer_end(*file, success); });
    return;
  }
  // At most one range is left here; httplib writes its Content-Range and starts the provider at
  // its first byte.
  for (const auto& r : plan.ranges)
    request.ranges.emplace_back(static_cast<ssize_t>(r.first), static_cast<ssize_t>(r.last));

  res.status = plan.answer == RangeAnswer::kPartial ? 206 : 200;
  res.set_content_provider(
      static_cast<size_t>(length), mime.c_str(),
      [file, slice_offset](size_t offset, size_t wanted, httplib::DataSink& sink) {
        return media_read_chunk(*file, slice_offset, offset, wanted, sink);
      },
      [file](bool success) { log_transfer_end(*file, success); });
}

void serve_media(const httplib::Request& req, httplib::Response& res) { answer_media(req, res, nullptr); }

void serve_art(const httplib::Request& req, httplib::Response& res) { answer_art(req, res, nullptr); }

void answer_media(const httplib::Request& req, httplib::Response& res, DirectMediaBody* direct) {
  std::shared_ptr<const library::Index> snapshot;
  const library::LibraryEntry* entry = entry_for(req, snapshot);
  if (!entry || entry->is_folder) {
    answer_not_found(res);
    return;
  }
  // With debug logging the request text becomes the name in the end-of-transfer line; at info
  // level it is logged at once and log_name stays empty, so no end line follows.
  std::string log_name;
  if (log_enabled() && log_info_on()) {
    std::string text = req.method + " " + entry->name + "." + entry->extension;
    const std::string range = req.get_header_value("Range");
    if (!range.empty()) text += " " + range;
    text += " from " + req.remote_addr + " (" + req.get_header_value("User-Agent") + ")";
    if (log_debug_on())
      log_name = std::move(text);
    else
      log_line(kLogInfo, kCategory, text);
  }
  res.set_header("transferMode.dlna.org", "Streaming");
  res.set_header("contentFeatures.dlna.org", dlna_content_features(entry->audio_type));
  serve_media_file(req, res, entry->path, audio_mime_type(entry->audio_type), std::move(log_name),
                   kLogDebug, 0, 0, true, direct, snapshot);
}

void answer_art(const httplib::Request& req, httplib::Response& res, DirectMediaBody* direct) {
  std::shared_ptr<const library::Index> snapshot;
  const library::LibraryEntry* entry = entry_for(req, snapshot);
  if (!entry) {
    answer_not_found(res);
    return;
  }
  res.set_header("transferMode.dlna.org", "Interactive");
  res.set_header("Cache-Control", kCoverCacheControl);
  const bool debug = log_enabled() && log_debug_on();
  if (!entry->is_folder) {
    const auto& tags = entry->tags;
    const std::string mime = library::image_mime_type(tags.picture_extension);
    // A length of 0 must stop here: serve_media_file reads it as the whole file and would send the
    // audio as the picture.
    if (tags.picture_length == 0 || mime.empty()) {
      answer_not_found(res);
      return;
    }
    std::string log_name =
        debug ? "embedded cover of " + entry->path + " for " + req.remote_addr : std::string();
    // The picture is a slice of the audio file, so a handle kept from playing the track can serve
    // its cover too.
    serve_media_file(req, res, entry->path, mime, std::move(log_name), kLogDebug, tags.picture_offset,
                     tags.picture_length, false, direct, snapshot);
    return;
  }
  // A folder's cover is a file of its own, sent whole and left out of the stream count.
  const library::EntryExtras& extras = entry->extras.get();
  const std::string mime = library::image_mime_type(extras.cover_extension);
  if (extras.cover_path.empty() || mime.empty()) {
    answer_not_found(res);
    return;
  }
  std::string log_name = debug ? "cover " + extras.cover_path + " for " + req.remote_addr : std::string();
  serve_media_file(req, res, extras.cover_path, mime, std::move(log_name), kLogDebug, 0, 0, false, direct,
                   snapshot);
}
