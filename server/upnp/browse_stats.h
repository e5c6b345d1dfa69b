#pragma once
#include <cstdint>
#include <map>
#include <string>

// Per-client request statistics of ContentDirectory, written as one summary line per
// visit instead of one line per request, and the address and object debug lines.

struct CdsSession {
  uint64_t browseCount = 0;
  uint64_t searchCount = 0;
  uint64_t bytesSent = 0;
  int64_t firstRequest = 0;  // wall clock, 100-ns ticks since 1970
  int64_t lastRequest = 0;
  int64_t lastActivity = 0;  // steady clock, ns
};

enum class CdsRequestKind { kBrowse, kSearch };

// A session ends after this much quiet.
inline constexpr int64_t kCdsSessionIdleNs = 30'000'000'000LL;
// Above this many requests a visit is logged as a sync.
inline constexpr uint64_t kCdsSyncRequests = 100;
inline constexpr int kMaxDidlObjectLines = 200;

void count_cds_request(const std::string& client, CdsRequestKind kind);
void count_cds_bytes(const std::string& client, uint64_t bytes);
// Writes and drops the sessions that have been quiet long enough.
void flush_cds_sessions();
// " addresses=..." for the end of a Browse or Search line; resets the thread's counters.
std::string res_url_summary();
// One debug line per object of a DIDL-Lite answer, at most kMaxDidlObjectLines;
// `escaped`: the text is escaped for an envelope.
void log_didl_objects(const std::string& didl, bool escaped = false);
// "HH:MM:SS" local time of 100-ns ticks since 1970.
std::string clock_time_text(int64_t ticks);

// Test hooks: the clocks the statistics read (null restores the real ones), and a copy
// of the session table.
using CdsClock = int64_t (*)();
void set_cds_clocks(CdsClock wall_ticks, CdsClock steady_ns);
std::map<std::string, CdsSession> cds_sessions_copy();
