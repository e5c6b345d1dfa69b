#pragma once
#include <string>

namespace platform {

// Points standard error at a file opened for appending (created when missing).
bool reopen_stderr_append(const std::string& path);
// Points standard error at the null device.
void reopen_stderr_null();
// Cuts the file behind standard error to length 0; false when it cannot be cut
// (for example when standard error is the null device).
bool truncate_stderr_file();

}  // namespace platform
