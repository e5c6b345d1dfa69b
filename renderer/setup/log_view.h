#pragma once
#include <cstddef>
#include <string>

#include "renderer/base/config.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The end of the log file for the setup page, and emptying it.

inline constexpr size_t kLogTailBytes = 262144;

// GET /renderer/api/log.
void serve_log(const httplib::Request& req, httplib::Response& res, const Config& running);
// POST /renderer/api/log/clear.
void clear_log(const httplib::Request& req, httplib::Response& res, const Config& running);
// The last `limit` bytes of the file, starting at a whole line when cut.
std::string read_file_tail(const std::string& path, size_t limit);
