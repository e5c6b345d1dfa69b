#pragma once
#include <optional>
#include <string>

#include "platform/time/clock.h"

// The media server's log on top of the shared writer: a process-wide level with its
// gates, clearing, and the lines that plug-in programs print.

// Sets the level and whether standard error is the log file; once, before any thread.
void server_log_init(int level, bool on);
bool log_info_on();
bool log_debug_on();
bool server_clear_log_file();
void log_plugin_line(const std::string& line);

// What log_plugin_line writes for a line at a level and date (nothing when dropped).
std::optional<std::string> plugin_log_text(const std::string& line, int level,
                                           const platform::LocalTime& today);
