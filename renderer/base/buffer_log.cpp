/*
 * Formats a log line into a stack buffer and passes it to the installed writer, or to the engine
 * log when there is none. The level held here gates only lines bound for a writer.
 */
#include "renderer/base/buffer_log.h"

#include <atomic>
#include <cstdio>

#include "renderer/base/engine_log.h"

namespace {

std::atomic<int> g_level{0};
std::atomic<BufferLogWriter> g_writer{nullptr};

}  // namespace

void buffer_log_set_level(int level) { g_level = level; }
void buffer_log_set_writer(BufferLogWriter writer) { g_writer = writer; }

void buffer_log_write(int tier, const char* function, int line, const char* fmt, ...) {
  // Read once, so the gate and the delivery agree even if the writer is swapped meanwhile.
  BufferLogWriter w = g_writer.load();
  if (w ? g_level < tier : !engine_log_on(tier)) return;
  char text[kEngineLogLineMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (w)
    w(tier, function, line, text);
  else
    engine_log("%s %s:%d %s\n", log_time(), function, line, text);
}
