#pragma once
#include <string>

#include "server/library/library_scanner.h"

namespace httplib {
struct Request;
struct Response;
}

// What the library is doing, how large it is, and which run of the server answers.

// "<process id>-<milliseconds since boot>", fixed on first use.
const std::string& instance_id();
// GET /api/status, not guarded; readable from the page of another port after a restart.
void api_status(const httplib::Request& req, httplib::Response& res);
std::string server_status_json();
// The status object for a library state, subscriber count and instance id.
std::string status_json_of(const library::LibraryStatus& s, uint64_t subscribers, const std::string& instance);
