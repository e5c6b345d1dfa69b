#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

bool file_exists(const std::string& path);   // anything at the path
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Creates one folder; an existing folder counts as success.
bool create_directory(const std::string& path);

// Moves `from` over `to`, replacing it. With write_through the rename itself is made
// durable (the folder is synced) before returning.
bool replace_file(const std::string& from, const std::string& to, bool write_through);

// Replaces the file at `path` with `bytes`, whole: written into <path>.tmp, made anew (never
// opened through a link or a file left at that name), every write checked, the file synced,
// renamed over `path` and the folder synced, so a crash at any moment leaves the old file or
// the new one. False with errno set when a step failed; no temporary file is left then, and
// `rename_failed` (when given) tells whether only the final move failed.
bool write_file_whole(const std::string& path, std::string_view bytes,
                      bool* rename_failed = nullptr);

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
