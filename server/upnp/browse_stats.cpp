/*
 * Collects requests per client in a table of sessions and logs a session once it has been quiet
 * for 30 seconds. No timer runs here: quiet sessions are looked for when a request is counted and
 * when flush_cds_sessions is called. The wall clock supplies the times shown in the log, the
 * steady clock decides about quiet. Apart from that table, the code formats debug text about the
 * addresses and objects in an answer, which needs no lock.
 */
#include "server/upnp/browse_stats.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "server/base/server_log.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/media_serving.h"
#include "shared/log/process_log.h"
#include "shared/xml/xml_text.h"

namespace {

// Guards the session table and also the two clock pointers below, which set_cds_clocks may replace
// while requests are being counted.
std::mutex cds_stats_mutex;
std::map<std::string, CdsSession> cds_sessions;

int64_t real_wall_ticks() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}
// A steady clock does not jump when the system time is set, so such a change neither ends a
// session early nor keeps it alive.
int64_t real_steady_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}
CdsClock g_wall = real_wall_ticks;
CdsClock g_steady = real_steady_ns;

// Runs with cds_stats_mutex held.
void log_cds_sessions() {
  const int64_t now = g_steady();
  // erase returns the next element, so the iterator is advanced by hand only for sessions that
  // stay.
  for (auto it = cds_sessions.begin(); it != cds_sessions.end();) {
    const CdsSession& s = it->second;
    // A session last active at second 10 stays at second 39 and is ended from second 40 on.
    if (now - s.lastActivity < kCdsSessionIdleNs) {
      ++it;
      continue;
    }
    // The level decides only about the line. The session is erased either way, so the table does
    // not keep old clients when logging is switched off.
    if (log_enabled() && log_info_on()) {
      const uint64_t total = s.browseCount + s.searchCount;
      // Exactly 100 requests still count as browsing; 101 make it a sync.
      std::string text = (total > kCdsSyncRequests ? "sync from " : "browsing from ") + it->first + ": " +
                         std::to_string(total) + " requests (" + std::to_string(s.browseCount) + " Browse, " +
                         std::to_string(s.searchCount) + " Search";
      if (log_debug_on()) text += ", " + format_byte_count(s.bytesSent) + " bytes sent";
      text += ") " + clock_time_text(s.firstRequest) + " - " + clock_time_text(s.lastRequest);
      log_line(kLogInfo, "cds", text);
    }
    it = cds_sessions.erase(it);
  }
}

// compare throws when pos lies beyond the end of the text, so callers pass positions that a search
// or an earlier match produced. Too little text left simply compares as different.
bool starts_at(std::string_view text, size_t pos, std::string_view what) {
  return text.compare(pos, what.size(), what) == 0;
}

// Reads a run of characters other than `stop` and then the closing literal; npos when
// the text does not go on that way.
size_t read_until(std::string_view text, size_t pos, char stop, std::string_view close, std::string_view& run) {
  // The run ends at the first `stop`, so `close` has to begin with that character. From position 0
  // of 12" x, with a quote for both, the run is 12 and the result is 3.
  const size_t end = text.find(stop, pos);
  if (end == std::string_view::npos || !starts_at(text, end, close)) return std::string_view::npos;
  run = text.substr(pos, end - pos);
  return end + close.size();
}

// The views point into the text given to match_object and are valid only as long as that text is.
struct DidlObject {
  bool item = false;
  std::string_view id, title, artist, creator;
  bool has_artist = false, has_creator = false;
};

// One object's head as the debug listing reads it; the end of the match or npos.
size_t match_object(std::string_view t, size_t pos, DidlObject& o) {
  // The caller reuses one object for the whole listing; without the reset an artist would carry
  // over to the next object.
  o = DidlObject{};
  if (starts_at(t, pos, "<container id=\"")) {
    pos += 15;
  } else if (starts_at(t, pos, "<item id=\"")) {
    o.item = true;
    pos += 10;
  } else {
    return std::string_view::npos;
  }
  pos = read_until(t, pos, '"', "\"", o.id);
  if (pos == std::string_view::npos) return pos;
  std::string_view skipped;
  // Skips the remaining attributes. The title must be the first child element, otherwise this is
  // no match.
  pos = read_until(t, pos, '>', "><dc:title>", skipped);
  if (pos == std::string_view::npos) return pos;
  pos = read_until(t, pos, '<', "</dc:title>", o.title);
  if (pos == std::string_view::npos) return pos;
  if (starts_at(t, pos, "<upnp:class>")) {
    std::string_view cls;
    // The class is optional: if it does not read cleanly, pos stays in front of it and the match
    // goes on from there.
    const size_t after = read_until(t, pos + 12, '<', "</upnp:class>", cls);
    if (after != std::string_view::npos) pos = after;
  }
  // Artist or creator counts only directly after the title or class. Without a readable one the
  // match ends where those ended.
  size_t after = std::string_view::npos;
  if (starts_at(t, pos, "<upnp:artist>")) {
    after = read_until(t, pos + 13, '<', "</upnp:artist>", o.artist);
    if (after != std::string_view::npos) o.has_artist = true;
  } else if (starts_at(t, pos, "<dc:creator>")) {
    after = read_until(t, pos + 12, '<', "</dc:creator>", o.creator);
    if (after != std::string_view::npos) o.has_creator = true;
  }
  return after == std::string_view::npos ? pos : after;
}

}  // namespace

void count_cds_request(const std::string& client, CdsRequestKind kind) {
  if (!log_enabled() || !log_info_on()) return;
  std::lock_guard<std::mutex> lock(cds_stats_mutex);
  // Runs before the lookup, so a client that returns after a long pause has its old session logged
  // and starts a new one with this request.
  log_cds_sessions();
  CdsSession& s = cds_sessions[client];
  // A session just created by the lookup has zero counts, which marks this as its first request.
  if (s.browseCount + s.searchCount == 0) s.firstRequest = g_wall();
  if (kind == CdsRequestKind::kBrowse)
    ++s.browseCount;
  else
    ++s.searchCount;
  s.lastRequest = g_wall();
  s.lastActivity = g_steady();
}

void count_cds_bytes(const std::string& client, uint64_t bytes) {
  if (!log_enabled() || !log_debug_on()) return;
  std::lock_guard<std::mutex> lock(cds_stats_mutex);
  // Uses find because bytes alone must not open a session. Bytes that arrive after the session has
  // ended are dropped, and they do not extend its life.
  auto it = cds_sessions.find(client);
  if (it != cds_sessions.end()) it->second.bytesSent += bytes;
}

void flush_cds_sessions() {
  std::lock_guard<std::mutex> lock(cds_stats_mutex);
  log_cds_sessions();
}

std::string res_url_summary() {
  CdsThreadState& state = cds_thread_state();
  const uint32_t m = state.mediaUrlCount, f = state.fileUrlCount;
  state.mediaUrlCount = 0;
  state.fileUrlCount = 0;
  if (m == 0 && f == 0) return " addresses=none";
  std::string text = " addresses=";
  if (m != 0) text += std::to_string(m) + " http://";
  if (m != 0 && f != 0) text += ", ";
  if (f != 0) text += std::to_string(f) + " file:///";
  return text;
}

void log_didl_objects(const std::string& didl, bool escaped) {
  if (!log_enabled() || !log_debug_on()) return;
  const std::string plain = escaped ? xml_unescape(didl) : std::string();
  // Both choices are const strings, so the view refers to one of them and not to a temporary copy;
  // `plain` must stay alive through the loop.
  const std::string_view t(escaped ? plain : didl);
  int written = 0;
  size_t pos = t.find('<');
  DidlObject o;
  while (pos != std::string_view::npos && written < kMaxDidlObjectLines) {
    const size_t end = match_object(t, pos, o);
    if (end == std::string_view::npos) {
      // A tag that starts no object is passed over and the search resumes at the next one.
      pos = t.find('<', pos + 1);
      continue;
    }
    if (!log_enabled() || !log_debug_on()) return;
    // Titles and names are escaped within the DIDL text itself, so they need unescaping even after
    // the envelope's escaping is gone.
    std::string line = std::string("  ") + (o.item ? "track " : "folder ") + std::string(o.id) + "  " +
                       xml_unescape(std::string(o.title));
    if (o.has_artist)
      line += "  | " + xml_unescape(std::string(o.artist));
    else if (o.has_creator)
      line += "  | " + xml_unescape(std::string(o.creator));
    log_line(kLogDebug, "cds", line);
    ++written;
    pos = t.find('<', end);
  }
}

std::string clock_time_text(int64_t ticks) {
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
  std::tm local{};
  // localtime_r fills the local struct, so threads do not share a static buffer as they would with
  // localtime.
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void set_cds_clocks(CdsClock wall_ticks, CdsClock steady_ns) {
  std::lock_guard<std::mutex> lock(cds_stats_mutex);
  g_wall = wall_ticks ? wall_ticks : real_wall_ticks;
  g_steady = steady_ns ? steady_ns : real_steady_ns;
}

std::map<std::string, CdsSession> cds_sessions_copy() {
  std::lock_guard<std::mutex> lock(cds_stats_mutex);
  return cds_sessions;
}
