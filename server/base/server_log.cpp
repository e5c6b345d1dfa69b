/*
 * Keeps the server's log level in one atomic, and filters and rewrites plug-in lines before they
 * reach the shared writer. server_log_init stores the level that the gates and log_plugin_line
 * read later. plugin_log_text decides and stamps from its arguments alone, without touching that
 * state.
 */
#include "server/base/server_log.h"

#include <atomic>
#include <cctype>
#include <cstdio>

#include "shared/log/process_log.h"

namespace {
std::atomic<int> g_log_level{1};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text between the first "] [" and the next "]", if any.
std::optional<std::string> level_word(const std::string& line) {
  // "[12:00:00.123] [DEBUG] text" gives DEBUG: open is the first "]", so open + 3 is the D.
  if (line.size() < 3) return std::nullopt;
  auto open = line.find("] [");
  if (open == std::string::npos) return std::nullopt;
  auto close = line.find(']', open + 3);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 3, close - open - 3);
}

// A plug-in that stamps its lines with the time of day only: "[hh:mm:ss.mmm".
bool has_time_only_stamp(const std::string& l) {
  return l.size() >= 10 && l[0] == '[' && is_digit(l[1]) && is_digit(l[2]) && l[3] == ':' &&
         l[6] == ':' && l[9] == '.';
}
}  // namespace

void server_log_init(int level, bool on) {
  g_log_level.store(level, std::memory_order_relaxed);
  log_init(on);
}

bool log_info_on() { return g_log_level.load(std::memory_order_relaxed) > 0; }
bool log_debug_on() { return g_log_level.load(std::memory_order_relaxed) > 1; }

bool server_clear_log_file() { return clear_log_file(); }

std::optional<std::string> plugin_log_text(const std::string& line, int level,
                                           const platform::LocalTime& today) {
  auto word = level_word(line);
  // DEBUG lines need level 2, WARN and ERROR pass at every level, and other lines, with or without
  // a level word, need level 1.
  if (word && *word == "DEBUG") {
    if (level < 2) return std::nullopt;
  } else if (!(word && (*word == "WARN" || *word == "ERROR"))) {
    if (level < 1) return std::nullopt;
  }
  if (!has_time_only_stamp(line)) return line;
  // The date, its trailing space and the terminator take 12 bytes for a four-digit year.
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d ", today.year, today.month, today.day);
  return "[" + std::string(date) + line.substr(1);
}

void log_plugin_line(const std::string& line) {
  if (!log_enabled()) return;
  auto text = plugin_log_text(line, g_log_level.load(std::memory_order_relaxed),
                              platform::local_time_now());
  if (text) log_raw_line(*text);
}
