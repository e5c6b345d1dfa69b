/*
 * Serves the end of the log file to the setup page and empties the file on request. Both handlers
 * log the request first. Reading works on the configured log file or, if none is set, on the
 * default path, and returns plain text; clearing must first pass the setup page check and answers
 * with JSON. The tail reader stands apart from HTTP and needs only a path and a byte limit.
 */
#include "renderer/setup/log_view.h"

#include <httplib.h>

#include <cstdio>

#include "platform/fs/files.h"
#include "platform/fs/random_access_file.h"
#include "renderer/setup/setup_links.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"

namespace {

constexpr size_t kReadPiece = 65536;
const char kFailed[] = "{\"ok\":false,\"message\":\"Could not clear the log file.\"}";

std::string log_path_of(const Config& running) {
  return running.logFile.empty() ? setup_site_links().default_log_path() : running.logFile;
}

std::string client_text(const httplib::Request& req) {
  return req.remote_addr + " (User-Agent: " + req.get_header_value("User-Agent") + ")";
}

}  // namespace

std::string read_file_tail(const std::string& path, size_t limit) {
  platform::RandomAccessFile f;
  if (!f.open(path)) return {};
  const int64_t size = f.size();
  if (size < 0) return {};
  // The comparison comes first because the subtraction is unsigned and would wrap for a short
  // file. With 300000 bytes and a limit of 262144, reading starts at 37856.
  const uint64_t start = static_cast<uint64_t>(size) > limit ? static_cast<uint64_t>(size) - limit : 0;
  std::string text;
  text.reserve(static_cast<size_t>(static_cast<uint64_t>(size) - start));
  char buf[kReadPiece];
  // Only what was there when the size was taken: a log growing meanwhile adds nothing.
  for (uint64_t at = start; at < static_cast<uint64_t>(size);) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, static_cast<uint64_t>(size) - at));
    const int64_t got = f.read_at(at, buf, want);
    // A read error, or a file that was emptied meanwhile, ends the loop with what has been read;
    // without this it would never advance.
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  // A cut usually falls inside a line, so everything through the first line feed is dropped. If
  // there is none, the piece of the one long line is kept.
  if (start > 0) {
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

void serve_log(const httplib::Request& req, httplib::Response& res, const Config& running) {
  if (log_enabled()) log_line(kLogInfo, "setup", "Show log request received from " + client_text(req));
  res.set_header("Cache-Control", "no-store");
  res.status = 200;
  const std::string path = log_path_of(running);
  if (!platform::file_exists(path)) {
    res.set_content("There is no log file (" + path + ").", "text/plain; charset=utf-8");
    return;
  }
  // Pushes out what is still buffered for stderr, so that it can be in the file before the tail is
  // read.
  std::fflush(stderr);
  res.set_content(read_file_tail(path, kLogTailBytes), "text/plain; charset=utf-8");
}

void clear_log(const httplib::Request& req, httplib::Response& res, const Config& running) {
  if (log_enabled()) log_line(kLogInfo, "setup", "Clear log request received from " + client_text(req));
  if (!setup_request_allowed(req)) {
    if (log_enabled())
      log_line(kLogWarn, "setup", "log clear refused (not from the setup page) from " + req.remote_addr);
    send_json(res, "{\"ok\":false,\"message\":\"Refused: not from the setup page\"}", 403);
    return;
  }
  // A configured file is emptied through the logging module; the default file is truncated
  // directly by its path.
  if (!running.logFile.empty()) {
    if (clear_log_file()) {
      if (log_enabled())
        log_line(kLogInfo, "setup",
                 "log cleared from the setup page by " + req.remote_addr +
                     " (Orvane Lumetra Network Renderer " + kRendererVersion + ")");
      send_json(res, "{\"ok\":true}", 200);
    } else {
      if (log_enabled())
        log_line(kLogWarn, "setup",
                 "log clear requested by " + req.remote_addr + " failed: the log file could not be emptied");
      // A failed clear is still answered with status 200; the page has to look at "ok".
      send_json(res, kFailed, 200);
    }
    return;
  }
  if (platform::truncate_existing_file(setup_site_links().default_log_path()))
    send_json(res, "{\"ok\":true}", 200);
  else
    send_json(res, kFailed, 200);
}
