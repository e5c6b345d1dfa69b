#pragma once
#include <string>

#include "platform/time/clock.h"

// The process log: one line per call on standard error (which the run sequence points
// at the log file), written and flushed whole under one mutex.

enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

void log_init(bool logging_on);
bool log_enabled();
void log_line(int level, const char* category, const std::string& text);
// A line that arrives already formatted (the engine's); written only while logging is on.
void log_raw_line(const std::string& text);
// The URI for a log line: a query (which often carries access tokens) shows as "?...".
std::string uri_for_log(const std::string& uri);
bool clear_log_file();

// "DEBUG", "INFO", "WARN", and "ERROR" for any other number.
const char* log_level_name(int level);
// The line as log_line writes it, for a given time.
std::string format_log_line(const platform::LocalTime& t, int level, const char* category,
                            const std::string& text);
