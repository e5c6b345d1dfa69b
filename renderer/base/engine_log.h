#pragma once
#include <cstddef>
#include <cstdint>

// The engine process's log: plain lines on standard error, which the renderer process
// copies into its own log. Two tiers: 0 warnings and failures, 1 information.

constexpr size_t kEngineLogLineMax = 2048;  // buffer; a line is at most 2047 with its LF

// Sets the gate from engineLogLevel; a negative level turns the engine log off.
void engine_log_configure(int level);
// The level handed to the reader, decoder stage and back ends: 4 for L >= 3, 3 for 2,
// 2 for 1, else 1.
int engine_log_internal_level();
bool engine_log_off();
// A line of this tier is written.
bool engine_log_on(int tier);

// "[YYYY-MM-DD hh:mm:ss.mmm]" in a per-thread buffer, valid until the thread's next call.
const char* log_time();
// Formats one line (cut to 2046 characters and a line feed when longer) and writes it to
// standard error with one call.
void engine_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The usual shape of an engine line: time stamp, function name, line number, text.
#define ENGINE_LOG_TIER(tier, fmt, ...)                                                       \
  do {                                                                                        \
    if (engine_log_on(tier)) engine_log("%s %s:%d " fmt "\n", log_time(), __func__, __LINE__, \
                                        ##__VA_ARGS__);                                       \
  } while (0)
#define ENGINE_WARN(fmt, ...) ENGINE_LOG_TIER(0, fmt, ##__VA_ARGS__)
#define ENGINE_INFO(fmt, ...) ENGINE_LOG_TIER(1, fmt, ##__VA_ARGS__)

// Monotonic milliseconds; tick arithmetic in the engine uses the low 32 bits.
uint64_t tick_ms();
// First place where word occurs in text ignoring ASCII case; nullptr when either is
// null; text itself when word is empty.
const char* find_text_nocase(const char* text, const char* word);
