/*
 * Gates, stamps and writes the engine's log lines, and supplies the tick and a text search used
 * around it. The configured level is shifted up by one internally, so a tier is written when the
 * internal level is greater than it.
 */
#include "renderer/base/engine_log.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/time/clock.h"

namespace {
std::atomic<bool> g_off{true};
std::atomic<int> g_level{1};
}  // namespace

void engine_log_configure(int level) {
  g_off = level < 0;
  // Level 0 becomes 1 and passes tier 0 only; level 1 becomes 2 and passes tier 1 too.
  g_level = level >= 3 ? 4 : level == 2 ? 3 : level == 1 ? 2 : 1;
}

int engine_log_internal_level() { return g_level; }
bool engine_log_off() { return g_off; }
bool engine_log_on(int tier) { return !g_off && g_level > tier; }

const char* log_time() {
  thread_local char buf[32];
  platform::LocalTime t = platform::local_time_now();
  std::snprintf(buf, sizeof buf, "[%04u-%02u-%02u %02u:%02u:%02u.%03u]", unsigned(t.year),
                unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                unsigned(t.second), unsigned(t.millisecond));
  return buf;
}

void engine_log(const char* format, ...) {
  char buf[kEngineLogLineMax];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  constexpr int kCut = static_cast<int>(kEngineLogLineMax) - 2;  // 2046 characters, then LF
  // vsnprintf returns the length wanted, not the length stored: a 3000-character line is cut to
  // 2046 characters, a line feed and the terminator, and 2047 bytes are written.
  if (n < 0 || n > kCut) {
    buf[kCut] = '\n';
    buf[kCut + 1] = 0;
    n = kCut + 1;
  }
  // One write per line keeps the lines of different threads apart.
  std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
  std::fflush(stderr);
}

uint64_t tick_ms() { return platform::monotonic_ms(); }

const char* find_text_nocase(const char* text, const char* word) {
  if (!text || !word) return nullptr;
  size_t n = std::strlen(word);
  for (const char* p = text;; ++p) {
    size_t i = 0;
    while (i < n && p[i] &&
           std::tolower(static_cast<unsigned char>(p[i])) == std::tolower(static_cast<unsigned char>(word[i])))
      ++i;
    // Tested before the end of text, so an empty word matches even in an empty text.
    if (i == n) return p;
    if (!*p) return nullptr;
  }
}
