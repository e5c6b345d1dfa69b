#pragma once
#include <cstdarg>
#include <cstdint>

#include "platform/time/clock.h"

// Log calls of the buffers, the sink and the stream reader. Lines go to the engine log
// through one replaceable writer, so tests can watch them.

enum BufferLogTier : int { kBufLogWarn = 0, kBufLogInfo = 1 };

using BufferLogWriter = void (*)(int tier, const char* function, int line, const char* text);

// Level as the engine log counts it: below 0 nothing, 0 warnings, 1 and more information too.
void buffer_log_set_level(int level);
int buffer_log_level();
// Null restores the default writer (standard error, engine line format).
void buffer_log_set_writer(BufferLogWriter writer);
void buffer_log_write(int tier, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define BUF_LOG_WARN(...) buffer_log_write(kBufLogWarn, __func__, __LINE__, __VA_ARGS__)
#define BUF_LOG_INFO(...) buffer_log_write(kBufLogInfo, __func__, __LINE__, __VA_ARGS__)

// The engine's millisecond tick: low 32 bits, compared with wrap-around arithmetic.
inline uint32_t engine_tick32() { return static_cast<uint32_t>(platform::monotonic_ms()); }
