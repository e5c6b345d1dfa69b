/*
 * Opens a track's stream over HTTP or from a file and brings it to the point where a decoder is
 * chosen. open_stream starts the transfer; step_connection then notices headers, the end of the
 * stream or a time-out. handle_headers follows redirects, makes a first decoder choice from the
 * content type and lets the body flow, and choose_decoder checks that choice against the first
 * bytes, reopening if they disagree. Progress lives in g_connection, the reader's state is guarded
 * by g_buffer1.lock, and outcomes reach the controller through the hooks in g_hooks.
 */
#include "renderer/engine/stream_open.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/net/stream_socket.h"
#include "renderer/base/buffer_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "shared/log/process_log.h"
#include "shared/text/ascii.h"

// There is one connection for both tracks; its slot field tells which of them it serves. The
// request operations and seeks change it too.
StreamConnection g_connection;

namespace {

constexpr size_t kMaxAuthority = 255;
constexpr size_t kMaxPath = 2043;
constexpr size_t kMaxHostValue = 299;
constexpr size_t kMaxLocation = 2047;
constexpr size_t kSniffBytes = 64;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr const char* kRequestTemplate =
    "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Quenrick/0.5.9\r\nAccept: */*\r\n%s"
    "Connection: close\r\n\r\n";

StreamOpenHooks g_hooks;
// How long step_connection waits for the response headers. Setting 0 restores the default.
std::atomic<uint32_t> g_header_wait{kHeaderWaitMs};

bool starts_nocase(const char* text, const char* prefix) {
  return ascii_istarts_with(text, prefix);
}

// Any slot value other than kConnNext counts as the current track.
int served_which() { return g_connection.slot == kConnNext ? kConnNext : kConnCurrent; }

StreamSlot* served_slot() { return g_hooks.slot ? g_hooks.slot(served_which()) : nullptr; }

void connection_none() {
  g_connection.slot = kConnNone;
  g_connection.phase = kPhaseNone;
}

// A failure of the stream: the queued track is dropped, the current one fails.
void end_track(const char* reason) {
  if (g_connection.slot == kConnNext) {
    // The connection is released before the hook runs, so the hook already finds it unassigned.
    connection_none();
    if (g_hooks.drop_next) g_hooks.drop_next(reason);
  } else if (g_hooks.fail_current) {
    g_hooks.fail_current(reason);
  }
}

void reopen_served() {
  // Must be read before connection_none() clears the slot; afterwards a queued track would be
  // reopened as the current one.
  int which = served_which();
  connection_none();
  if (g_hooks.request_open) g_hooks.request_open(which);
}

bool available(char letter) {
  return g_hooks.decoder_available && g_hooks.decoder_available(letter);
}

void select_decoder(DecoderChoice choice, const StreamSlot* slot) {
  // The pointer borrows the slot's own string and is good only until working_uri changes.
  choice.params.url = slot ? slot->working_uri.c_str() : nullptr;
  if (g_hooks.dec_select) g_hooks.dec_select(choice);
}

// Swaps the two bytes, turning port 80 from 0x0050 into 0x5000, the order net_open is given.
uint16_t to_network(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

void stream_open_set_hooks(const StreamOpenHooks& hooks) { g_hooks = hooks; }
void stream_open_set_header_wait(uint32_t ms) { g_header_wait = ms ? ms : kHeaderWaitMs; }

std::optional<StreamUrl> parse_stream_url(const char* url) {
  if (!url) return std::nullopt;
  // Control characters (CR and LF above all) would split the request.
  for (const char* p = url; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return std::nullopt;
  StreamUrl u;
  const char* rest;
  if (starts_nocase(url, "http://")) {
    rest = url + 7;
  } else if (starts_nocase(url, "https://")) {
    u.https = true;
    rest = url + 8;
  } else {
    return std::nullopt;
  }
  // Host and port end at the first slash or question mark, or at the end of the text.
  size_t alen = std::strcspn(rest, "/?");
  if (alen < 1 || alen > kMaxAuthority) return std::nullopt;
  std::string authority(rest, alen);
  u.port = u.https ? kHttpsPort : kHttpPort;
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    // Accepting nothing but digits rules out the signs and blanks strtoul would take, and five of
    // them cannot overflow it. The range test then refuses 0 and values such as 70000.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(port);
    authority.resize(colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = authority;

  const char* p = rest + alen;
  if (*p == 0) {
    u.path = "/";
  } else {
    // A query straight after the host still needs a path, so host?x=1 is requested as /?x=1.
    if (*p == '?') u.path = "/";
    for (; *p; ++p) {
      // A blank would end the path early in the request line, so it is sent as three characters
      // and counted as three against the limit.
      size_t add = *p == ' ' ? 3 : 1;
      if (u.path.size() + add > kMaxPath) return std::nullopt;
      if (*p == ' ')
        u.path += "%20";
      else
        u.path += *p;
    }
  }
  return u;
}

std::string build_stream_request(const StreamUrl& url, uint64_t start, uint64_t end) {
  char host[kMaxHostValue + 1];
  uint16_t default_port = url.https ? kHttpsPort : kHttpPort;
  // The port is named in the Host field only when it differs from the scheme's default.
  if (url.port == default_port)
    std::snprintf(host, sizeof host, "%s", url.host.c_str());
  else
    std::snprintf(host, sizeof host, "%s:%u", url.host.c_str(), static_cast<unsigned>(url.port));
  char range[64] = "";
  // Any end other than 0 gives a closed range, a start alone gives an open one, and two zeros give
  // no Range line, which asks for the whole stream.
  if (end != 0)
    std::snprintf(range, sizeof range, "Range: bytes=%llu-%llu\r\n",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  else if (start > 0)
    std::snprintf(range, sizeof range, "Range: bytes=%llu-\r\n",
                  static_cast<unsigned long long>(start));
  // The first call measures and the second writes. The extra byte in its size is the string's own
  // terminator. A formatting error yields an empty request, which open_stream refuses.
  int n = std::snprintf(nullptr, 0, kRequestTemplate, url.path.c_str(), host, range);
  std::string out(static_cast<size_t>(n < 0 ? 0 : n), '\0');
  std::snprintf(out.data(), out.size() + 1, kRequestTemplate, url.path.c_str(), host, range);
  return out;
}

std::optional<std::string> redirect_target(const std::string& location,
                                           const std::string& working_uri) {
  if (starts_nocase(location.c_str(), "http://") || starts_nocase(location.c_str(), "https://"))
    return location;
  // Accepts a path from the server's root but not one starting with two slashes, which would name
  // another host. Other relative forms end in nullopt as well.
  if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/')) {
    size_t scheme;
    if (starts_nocase(working_uri.c_str(), "http://"))
      scheme = 7;
    else if (starts_nocase(working_uri.c_str(), "https://"))
      scheme = 8;
    else
      return std::nullopt;
    // Everything up to the host's end is kept: host:8080/a/b with location /c becomes host:8080/c.
    // Without a path or query the whole working URI is kept.
    size_t cut = working_uri.find_first_of("/?", scheme);
    std::string joined = working_uri.substr(0, cut) + location;
    if (joined.size() <= kMaxUriLength) return joined;
  }
  return std::nullopt;
}

int header_status(const char* header) {
  const char* blank = std::strchr(header, ' ');
  const char* eol = std::strpbrk(header, "\r\n");
  // The blank must lie in the first line; otherwise a number from a later field could pass for the
  // status. 0 stands for no status.
  if (!blank || (eol && blank > eol)) return 0;
  return std::atoi(blank + 1);
}

std::optional<std::string> header_field(const char* header, const char* name) {
  size_t nlen = std::strlen(name);
  // Lines are split at either CR or LF, so CRLF leaves an empty line between two fields, which
  // matches nothing. The first field of the given name wins, compared without regard to case.
  for (const char* p = header; *p;) {
    const char* eol = std::strpbrk(p, "\r\n");
    size_t len = eol ? static_cast<size_t>(eol - p) : std::strlen(p);
    if (len > nlen && ascii_iequals(std::string_view(p, nlen), name) && p[nlen] == ':') {
      const char* v = p + nlen + 1;
      while (*v == ' ' || *v == '\t') ++v;
      return std::string(v, static_cast<size_t>(p + len - v));
    }
    if (!eol) break;
    p = eol + 1;
  }
  return std::nullopt;
}

bool open_stream(const char* url, uint64_t start, uint64_t end) {
  if (is_file_url(url)) {
    net_open_file(url, start, end, kStreamStartThreshold, true);
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    // An open that has already ended is reported through the return value. Setting it to idle
    // keeps step_connection from handling the same end a second time.
    if (g_reader.state == READER_ENDED) g_reader.state = READER_IDLE;
    return g_reader.state > READER_ENDED;
  }
  std::optional<StreamUrl> u = parse_stream_url(url);
  if (!u) {
    BUF_LOG_WARN("unsupported or malformed URL: %s", uri_for_log(url ? url : "").c_str());
    return false;
  }
  uint32_t address = 0;
  if (!platform::resolve_ipv4(u->host, address)) {
    BUF_LOG_WARN("unable to resolve host: %s", u->host.c_str());
    return false;
  }
  std::string request = build_stream_request(*u, start, end);
  if (request.empty() || request.size() > kMaxRequestLength) {
    BUF_LOG_WARN("request too long for: %s", uri_for_log(url).c_str());
    return false;
  }
  if (start > 0 || end != 0)
    BUF_LOG_INFO("opening %s from byte %llu", uri_for_log(url).c_str(), static_cast<unsigned long long>(start));
  else
    BUF_LOG_INFO("opening %s", uri_for_log(url).c_str());

  net_open(address, to_network(u->port), u->https, request.data(), request.size(),
           kStreamStartThreshold, true);
  std::lock_guard<std::mutex> hold(g_buffer1.lock);
  if (g_reader.state == READER_ENDED) g_reader.state = READER_IDLE;
  if (g_reader.state < READER_HEADERS)
    BUF_LOG_WARN("unable to connect to %s:%u", u->host.c_str(), static_cast<unsigned>(u->port));
  return g_reader.state > READER_ENDED;
}

// Advances the connection by one step and returns the reader's state. A server that has not
// delivered its headers in time, or a reader that stopped while connecting, ends the track.
int step_connection(uint32_t tick) {
  char header[kHeaderCapacity];
  {
    std::unique_lock<std::mutex> hold(g_buffer1.lock);
    if (g_reader.state == READER_ENDED) {
      if (g_reader.end_code != 0)
        BUF_LOG_WARN("stream closed unexpectedly (code %d) after %llu bytes", g_reader.end_code,
                     static_cast<unsigned long long>(g_reader.total));
      g_reader.state = READER_IDLE;
      // Before the headers are accepted an end is a failed connection and is handled below. Later
      // it is just noted, since Buffer1 may still hold data to decode.
      if (g_connection.phase == kPhaseHeaderAccepted || g_connection.phase == kPhaseDecoderChosen) {
        g_connection.stream_ended = true;
        g_connection.stream_broken = g_reader.end_code != kEndNormal;
      }
    }
    if (g_connection.phase == kPhaseConnecting && g_reader.state == READER_HEADERS) {
      size_t n = std::min<size_t>(g_reader.header_length, kHeaderCapacity - 1);
      std::memcpy(header, g_reader.header ? g_reader.header : "", n);
      header[n] = 0;
      // The header was copied so that the lock can be released here: handle_headers takes the same
      // mutex again, and holding it would deadlock.
      hold.unlock();
      handle_headers(header);
      std::lock_guard<std::mutex> again(g_buffer1.lock);
      return g_reader.state;
    }
    if (g_connection.phase != kPhaseConnecting) return g_reader.state;
    // Unsigned subtraction survives the tick counter wrapping: from 0xFFFFFFF0 to 0x10 gives 32
    // elapsed ticks.
    if (g_reader.state > READER_ENDED && tick - g_connection.phase_tick < g_header_wait)
      return g_reader.state;
  }
  net_close();
  end_track("no response from server");
  return READER_IDLE;
}

void accept_headers() {
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    // The state is tested again because the lock was free in the meantime; a reader that has ended
    // must not be put back to reading a body.
    if (g_reader.state == READER_HEADERS) g_reader.state = READER_BODY;
  }
  reader_wake();
  g_connection.phase = kPhaseHeaderAccepted;
  g_connection.phase_tick = engine_tick32();
  g_connection.stream_ended = false;
  g_connection.stream_broken = false;
  g_connection.decoder_started = false;
}

void handle_headers(const char* header) {
  StreamSlot* slot = served_slot();
  int status = header_status(header);

  if (status >= 300 && status <= 399) {
    // A 3xx answer without a Location field falls through to the HTTP error at the end.
    if (std::optional<std::string> location = header_field(header, "Location")) {
      if (location->size() > kMaxLocation) location->resize(kMaxLocation);
      net_close();
      // Counted on the connection, so the number carries over from one reopen to the next and a
      // redirect loop comes to an end.
      ++g_connection.redirect_count;
      if (g_connection.redirect_count <= kMaxRedirects && slot) {
        if (std::optional<std::string> target = redirect_target(*location, slot->working_uri)) {
          BUF_LOG_INFO("redirected to %s", uri_for_log(*target).c_str());
          slot->working_uri = *target;
          reopen_served();
          return;
        }
      }
      end_track("redirect not followed");
      return;
    }
  }

  if (status == 200 || status == 206) {
    uint64_t total = 0;
    if (status == 206) {
      // For a partial answer Content-Length covers just the part sent, while seeking needs the
      // size of the whole stream. That follows the slash: bytes 100-999/1000 gives 1000, and an
      // asterisk means unknown.
      if (std::optional<std::string> range = header_field(header, "Content-Range")) {
        size_t slash = range->find('/');
        if (slash != std::string::npos && slash + 1 < range->size() && (*range)[slash + 1] != '*')
          total = std::strtoull(range->c_str() + slash + 1, nullptr, 10);
      }
    } else if (std::optional<std::string> length = header_field(header, "Content-Length")) {
      total = std::strtoull(length->c_str(), nullptr, 10);
    }
    if (total != 0 && slot) slot->content_length = total;
    std::optional<std::string> type = header_field(header, "Content-Type");
    g_connection.http_content_type = type ? type->substr(0, kMaxContentTypeLength) : "";
    g_connection.format_known = false;
    g_connection.flac_alignment_needed = false;

    if (g_connection.byte_offset_open && g_connection.slot == kConnCurrent) {
      // Consumed here, so a later open of this track is not taken for the answer to the same seek.
      g_connection.byte_offset_open = false;
      if (status == 206) {
        select_decoder(g_connection.forced_choice, slot);
        sink_arm_new_stream();
        const std::vector<uint8_t>& saved = g_connection.seek_header;
        // The synthesised header goes into Buffer1 before accept_headers() lets the body follow,
        // so the decoder meets it first.
        if (!saved.empty()) {
          std::lock_guard<std::mutex> hold(g_buffer1.lock);
          uint64_t put = net_push(saved.data(), saved.size());
          if (put < saved.size())
            BUF_LOG_WARN("seek: only %u of the %u header bytes fitted in Buffer1",
                         static_cast<unsigned>(put), static_cast<unsigned>(saved.size()));
        }
        g_connection.format_known = true;
        // A FLAC restart may begin in the middle of a frame, so its body still has to be aligned.
        g_connection.flac_alignment_needed = g_connection.forced_choice.letter == kDecoderFlac;
        accept_headers();
        return;
      }
      BUF_LOG_WARN("server ignored the seek request (answered %d) - playing from the start",
                   status);
      // The answer starts at the beginning of the stream, so the position base set by the seek no
      // longer applies. The decoder is then chosen as for an ordinary open.
      if (g_hooks.reset_position_base) g_hooks.reset_position_base();
    }

    std::optional<DecoderChoice> choice;
    if (slot)
      choice = choice_at_headers(slot->decoder_fixed, slot->stored_choice,
                                 g_connection.http_content_type.c_str(),
                                 slot->content_type.c_str(), slot->working_uri.c_str());
    // A missing or unusable choice is not an error yet; the body is accepted and choose_decoder
    // decides from its bytes.
    if (!choice || !available(choice->letter)) {
      g_connection.has_type_choice = false;
    } else {
      g_connection.has_type_choice = true;
      g_connection.type_choice = *choice;
      select_decoder(*choice, slot);
      sink_arm_new_stream();
    }
    accept_headers();
    return;
  }

  BUF_LOG_WARN("server answered %d", status);
  net_close();
  end_track("HTTP error");
}

void choose_decoder() {
  uint8_t first[kSniffBytes];
  size_t n;
  {
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    // Looks at no more than 64 bytes that lie in one piece, and copies them without consuming
    // them, so the decoder still gets the stream from its first byte.
    n = static_cast<size_t>(std::min<uint64_t>(ring_readable_contiguous(&g_buffer1), kSniffBytes));
    if (n) std::memcpy(first, g_buffer1.read, n);
  }
  StreamSlot* slot = served_slot();
  FirstBytesVerdict v = judge_first_bytes(first, n, g_connection.has_type_choice,
                                          g_connection.type_choice, slot && slot->decoder_fixed,
                                          g_hooks.decoder_available);
  const char* http_type = g_connection.http_content_type.c_str();

  if (v.action == FirstBytesVerdict::kReopen) {
    BUF_LOG_INFO(
        "content type '%s' suggested '%c', but the data is %s - reopening with decoder '%c'",
        http_type, g_connection.has_type_choice ? g_connection.type_choice.letter : '-',
        v.data_text, v.choice.letter);
    if (slot) {
      // Stored in the slot so that the choice survives the reopen: handle_headers passes both
      // values to choice_at_headers, which then need not rely on the content type that misled it.
      slot->decoder_fixed = true;
      slot->stored_choice = v.choice;
    }
    net_close();
    reopen_served();
    return;
  }
  if (v.action == FirstBytesVerdict::kUnsupported) {
    // A description of the data means the format was recognised but its decoder is absent; without
    // one, neither the bytes nor the content type led to a decoder.
    if (v.data_text)
      BUF_LOG_WARN("data is %s, but decoder '%c' is not built in", v.data_text, v.choice.letter);
    else
      BUF_LOG_WARN("no decoder for content type '%s' (control point said '%s')", http_type,
                   slot ? slot->content_type.c_str() : "");
    net_close();
    end_track("unsupported format");
    return;
  }

  BUF_LOG_INFO("content type '%s', data %s -> decoder '%c'", http_type,
               v.data_text ? v.data_text : "not recognised", g_connection.type_choice.letter);
  if (slot) {
    // Kept beyond the opening: a later seek picks its restart method by this letter, and the
    // status reply reports the codec name.
    slot->decoder_letter = g_connection.type_choice.letter;
    slot->codec_name = codec_name_for(g_connection.type_choice, v.data_text, http_type,
                                      slot->content_type.c_str(), slot->working_uri.c_str());
  }
  g_connection.phase = kPhaseDecoderChosen;
  g_connection.phase_tick = engine_tick32();
  g_connection.decoder_started = false;
}
