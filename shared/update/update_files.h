#pragma once
#include <cstddef>
#include <string>

// File helpers of the update client and the updater.

// The whole file when it is at most `limit` bytes; false (and `out` empty) when it is
// missing, unreadable, not a regular file or larger.
bool read_whole_file(const std::string& path, std::string& out, size_t limit);
// Two lower-case hexadecimal digits a byte.
std::string hex_lower(const void* data, size_t size);
