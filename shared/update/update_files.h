#pragma once
#include <cstddef>
#include <string>

// File helpers of the update client and the updater.

// The whole file when it is at most `limit` bytes; false (and `out` empty) when it is
// missing, unreadable, not a regular file or larger.
bool read_whole_file(const std::string& path, std::string& out, size_t limit);
// Replaces the file through <path>.<process id>.tmp: written, flushed, renamed over it and
// the folder synced. False when any step failed; no temporary file is left then.
bool write_file_atomic(const std::string& path, const std::string& bytes);
// Two lower-case hexadecimal digits a byte.
std::string hex_lower(const void* data, size_t size);
