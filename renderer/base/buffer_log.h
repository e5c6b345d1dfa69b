#pragma once
#include <cstdarg>
#include <cstdint>

#include "platform/time/clock.h"

// Log calls of the buffers, the sink and the stream reader. Lines go to the engine log;
// a test can take them instead through its own writer.

enum BufferLogTier : int { kBufLogWarn = 0, kBufLogInfo = 1 };

using BufferLogWriter = void (*)(int tier, const char* function, int line, const char* text);

// With a writer of its own: below 0 nothing, 0 warnings, 1 and more information too.
void buffer_log_set_level(int level);
// Null sends the lines to the engine log again, gated by its level.
void buffer_log_set_writer(BufferLogWriter writer);
void buffer_log_write(int tier, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define BUF_LOG_WARN(...) buffer_log_write(kBufLogWarn, __func__, __LINE__, __VA_ARGS__)
#define BUF_LOG_INFO(...) buffer_log_write(kBufLogInfo, __func__, __LINE__, __VA_ARGS__)

// The engine's millisecond tick: low 32 bits, compared with wrap-around arithmetic.
inline uint32_t engine_tick32() { return static_cast<uint32_t>(platform::monotonic_ms()); }
