/*
 * Formats a log call into fixed stack buffers and hands the text to the installed writer, or to
 * standard error when none is set; level and writer are atomics, so no lock is needed.
 */
#include "renderer/engine/buffer_log.h"

#include <atomic>
#include <cstdio>

#include "platform/time/clock.h"

namespace {

constexpr int kMaxLine = 2048;

std::atomic<int> g_level{0};
std::atomic<BufferLogWriter> g_writer{nullptr};

void default_writer(int, const char* function, int line, const char* text) {
  platform::LocalTime t = platform::local_time_now();
  char out[kMaxLine];
  int n = std::snprintf(out, sizeof out, "[%04u-%02u-%02u %02u:%02u:%02u.%03u] %s:%d %s",
                        t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                        function, line, text);
  if (n < 0) return;
  // snprintf returns the full length even when it cuts the text: 3000 becomes 2046 here, so the
  // newline still fits in the buffer.
  if (n > kMaxLine - 2) n = kMaxLine - 2;
  out[n] = '\n';
  std::fwrite(out, 1, static_cast<size_t>(n) + 1, stderr);
}

}  // namespace

void buffer_log_set_level(int level) { g_level = level; }
int buffer_log_level() { return g_level; }
void buffer_log_set_writer(BufferLogWriter writer) { g_writer = writer; }

void buffer_log_write(int tier, const char* function, int line, const char* fmt, ...) {
  if (g_level < tier) return;
  char text[kMaxLine];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  BufferLogWriter w = g_writer.load();
  (w ? w : default_writer)(tier, function, line, text);
}
