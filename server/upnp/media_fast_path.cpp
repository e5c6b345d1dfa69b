/*
 * Answers plain GET and HEAD requests for media and cover files without the library's request
 * processing. For each request head, parse_head fills a Request or declines it; a declined head
 * stays unconsumed in the connection's buffer, so library_request reads the same bytes from their
 * start. An accepted request goes to answer_media or answer_art, which set status and headers and
 * may hand back a file span; serve_request then writes the head as text and has the connection
 * send the span. A MediaConnection lives across these requests and carries the open file and the
 * addresses.
 */
#include "server/upnp/media_fast_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "server/upnp/media_serving.h"
#include "shared/http/status_text.h"

namespace {

// Range bounds longer than this are left to the library's own reading of the header.
constexpr size_t kFastRangeMaxDigits = 18;

// Or-ing 0x20 turns an ASCII capital into its small letter, so 'A' (0x41) is tested as 'a' (0x61).
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_word(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }

// The routes' own form, "/media/<16 hex>.<word characters>" or the same under "/art/",
// checked by hand: a regular expression here costs more than the rest of the head.
bool media_or_art_target(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/media/"), std::string_view("/art/")}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = path.substr(prefix.size());
    // 18 is the 16 digits, the dot and at least one character after it; this size test also makes
    // rest[16] and the iterator offsets below valid.
    if (rest.size() < 18 || rest[16] != '.') return false;
    if (!std::all_of(rest.begin(), rest.begin() + 16, is_hex)) return false;
    return std::all_of(rest.begin() + 17, rest.end(), is_word);
  }
  return false;
}

// A single range the library would also accept ("a-b", "a-" or "-b"); anything else,
// several ranges included, is the library's to read.
bool simple_range(const std::string& value) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.compare(0, kUnit.size(), kUnit) != 0) return false;
  const size_t dash = value.find('-', kUnit.size());
  if (dash == std::string::npos) return false;
  const std::string a = value.substr(kUnit.size(), dash - kUnit.size());
  const std::string b = value.substr(dash + 1);
  // 18 digits stay below 10^18, which fits in 64 bits, so std::stoull below cannot throw
  // out_of_range. An empty bound passes here and is judged by the caller.
  auto digits = [](const std::string& s) {
    return s.size() <= kFastRangeMaxDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || !digits(b) || (a.empty() && b.empty())) return false;
  // An open-ended or suffix range has nothing to compare; "bytes=5-2" fails here and goes to the
  // library.
  return a.empty() || b.empty() || std::stoull(a) <= std::stoull(b);
}

// A false result may leave headers in req, so the caller must not use it afterwards.
bool parse_head(const char* data, size_t size, httplib::Request& req) {
  const std::string_view head(data, size - 2);  // keeps one CRLF after the last line
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  // The line needs exactly two spaces; with a third it would be unclear where the target ends.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method != "GET" && method != "HEAD") return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (!media_or_art_target(target)) return false;
  for (size_t at = eol + 2; at < head.size();) {
    eol = head.find("\r\n", at);
    const std::string_view field = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = field.find(':');
    // A line that starts with a blank continues the header before it, and one without a name or
    // colon is malformed; both are left to the library. An empty line has no colon, so field[0] is
    // not read for it.
    if (colon == 0 || colon == std::string_view::npos || field[0] == ' ' || field[0] == '\t') return false;
    size_t v = colon + 1;
    while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) ++v;
    size_t e = field.size();
    while (e > v && (field[e - 1] == ' ' || field[e - 1] == '\t')) --e;
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(field.substr(v, e - v)));
  }
  // A request body is the library's to read.
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return false;
  if (req.has_header("Range") && !simple_range(req.get_header_value("Range"))) return false;
  req.method = method;
  req.version = version;
  req.target = target;
  req.path = req.target;
  return true;
}


// What a connection keeps between its requests.
struct MediaConnection : httpserver::ConnectionState {
  MediaFileReuse kept_file;
  std::string remote_addr, local_addr;
  int remote_port = -1, local_port = -1;
};

}  // namespace

std::unique_ptr<httpserver::ConnectionState> MediaFastServer::new_connection_state() {
  return std::make_unique<MediaConnection>();
}

bool MediaFastServer::serve_request(platform::HttpConnection& c, httpserver::ConnectionState* state,
                                    size_t head_length, bool close_connection, bool& connection_closed) {
  MediaConnection& kept = *static_cast<MediaConnection*>(state);
  httplib::Request req;
  if (!parse_head(c.data(), head_length, req)) return library_request(c, close_connection, connection_closed);
  // The head is taken from the buffer only now, because library_request above must still find it
  // there.
  c.consume(head_length);

  // A port of -1 marks addresses not yet looked up, so later requests on the connection reuse the
  // first answer.
  if (kept.remote_port < 0) {
    c.remote_address(kept.remote_addr, kept.remote_port);
    c.local_address(kept.local_addr, kept.local_port);
  }
  req.remote_addr = kept.remote_addr;
  req.remote_port = kept.remote_port;
  req.local_addr = kept.local_addr;
  req.local_port = kept.local_port;
  const std::string connection = req.get_header_value("Connection");
  if (connection == "close" || (req.version == "HTTP/1.0" && connection != "Keep-Alive"))
    connection_closed = true;

  httplib::Response res;
  DirectMediaBody body;
  body.reuse = &kept.kept_file;
  try {
    if (req.path.compare(0, 7, "/media/") == 0)
      answer_media(req, res, &body);
    else
      answer_art(req, res, &body);
  } catch (...) {
    // Drops headers already set and the file reference, which closes an unborrowed handle and ends
    // its stream count.
    res = httplib::Response();
    body = DirectMediaBody();
    res.status = 500;
  }
  // Several ranges never reach here; a provider would be a fault of ours, not the client's.
  if (res.content_provider_) {
    res = httplib::Response();
    res.status = 500;
    connection_closed = true;
  }

  if (close_connection || connection == "close")
    res.set_header("Connection", "close");
  else
    res.set_header("Keep-Alive", "timeout=" + std::to_string(keep_alive_timeout_sec_) +
                                     ", max=" + std::to_string(keep_alive_max_count_));
  // HEAD states the length GET would have: body.length is that of the range or file even when no
  // body is sent.
  res.set_header("Content-Length", std::to_string(body.file ? body.length : res.body.size()));
  const bool head_only = req.method == "HEAD";
  if (head_only && !res.has_header("Accept-Ranges")) res.set_header("Accept-Ranges", "bytes");
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + http_status_text(res.status, "Internal Server Error") + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  const bool with_file = body.file && !head_only && body.length > 0;
  if (!head_only) out += res.body;
  if (!c.send_all(out)) return false;
  if (body.file) {
    httpserver::OpenFile& file = *body.file;
    bool complete = true;
    if (with_file) {
      uint64_t sent = 0;
      const auto how = c.send_file(file.handle, body.fileOffset, body.length, sent);
      if (!file.logName.empty()) file.bytesSent += sent;
      complete = how == platform::HttpConnection::FileSend::kDone;
      file.readFailed = how == platform::HttpConnection::FileSend::kReadFailed;
    }
    log_transfer_end(file, complete);
    // Fewer bytes went out than Content-Length announced, so a further response would be read as
    // the rest of this body.
    if (!complete) return false;
  }
  return true;
}
