/*
 * Writes log lines to stderr, one at a time under a process-wide mutex, and flushes after each.
 * The on/off switch is an atomic, so that asking for it takes no lock. The same mutex covers
 * emptying the file behind stderr, so no line is written during the truncation.
 */
#include "shared/log/process_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/fs/std_streams.h"

namespace {
std::mutex g_log_mutex;
std::atomic<bool> g_logging_on{true};
}  // namespace

void log_init(bool logging_on) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_logging_on.store(logging_on, std::memory_order_relaxed);
}

bool log_enabled() { return g_logging_on.load(std::memory_order_relaxed); }

const char* log_level_name(int level) {
  switch (level) {
    case kLogDebug: return "DEBUG";
    case kLogInfo: return "INFO";
    case kLogWarn: return "WARN";
    default: return "ERROR";
  }
}

std::string format_log_line(const platform::LocalTime& t, int level, const char* category,
                            const std::string& text) {
  char head[96];
  std::snprintf(head, sizeof head, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] [%s] ", t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.millisecond, log_level_name(level),
                category);
  // Only the head is bound by the buffer, where snprintf cuts an overlong category; the text is
  // appended whole.
  std::string line(head);
  line += text;
  line += '\n';
  return line;
}

// Writes whatever the switch says, so a caller that wants it respected asks log_enabled first.
void log_line(int level, const char* category, const std::string& text) {
  // The time is read before the mutex, so close lines may carry stamps out of order.
  std::string line = format_log_line(platform::local_time_now(), level, category, text);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_raw_line(const std::string& text) {
  if (!log_enabled()) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool clear_log_file() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Pushes out what stdio still buffers first, or it would land in the emptied file.
  std::fflush(stderr);
  return platform::truncate_stderr_file();
}

// Hides the query's contents but shows that there was one: "/a?b=1" becomes "/a?...".
std::string uri_for_log(const std::string& uri) {
  size_t q = uri.find('?');
  return q == std::string::npos ? uri : uri.substr(0, q) + "?...";
}
