#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

bool file_exists(const std::string& path);   // anything at the path
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Creates one folder; an existing folder counts as success.
bool create_directory(const std::string& path);

// Flushes a stdio stream and forces its data to disk.
bool flush_to_disk(std::FILE* f);

// Moves `from` over `to`, replacing it. With write_through the rename itself is made
// durable (the folder is synced) before returning.
bool replace_file(const std::string& from, const std::string& to, bool write_through);

// The absolute path with every link, "." and ".." resolved; false when a part of it is
// missing or cannot be read.
bool real_path(const std::string& path, std::string& out);
// True when `path` is `folder` or lies below it (both already resolved).
bool path_is_within(const std::string& path, const std::string& folder);

// Cuts an existing file to length 0 (a missing one is not created); false when there is
// none or it cannot be cut.
bool truncate_existing_file(const std::string& path);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
// Reads a whole regular file of at most `limit` bytes; false when it is missing, not a
// regular file, larger, or cannot be read whole.
bool read_file_limited(const std::string& path, std::string& out, size_t limit);

}  // namespace platform
