#pragma once
#include <functional>
#include <string>

#include "server/base/server_config.h"

namespace httplib {
struct Request;
struct Response;
}

// The setup site's actions besides the settings: the log, restarts, a new identity and
// rescans.

inline constexpr size_t kLogViewLimit = 262144;

void api_log(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);
void api_log_clear(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);
void api_restart(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);
void api_new_identity(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);
void api_rescan(const httplib::Request& req, httplib::Response& res);
void api_album_report(const httplib::Request& req, httplib::Response& res);

std::string log_file_path(const ServerConfig& running);
// At most the last `limit` bytes of a file, from the first whole line; empty when it
// cannot be read.
std::string read_log_file(const std::string& path, size_t limit);
// "http://<address the request came in on>:<port>/setup".
std::string server_setup_url(const httplib::Request& req, int32_t port);
// The restart thread's body: the service restarts through its helper; in a console a new
// instance starts and this process ends. Only the first of several restarts asked for at
// once goes on; a failed one leaves the server running.
void restart_server();
// What a restart request starts on its thread: restart_server unless replaced (tests).
void set_restart_routine(std::function<void()> routine);
void start_server_restart();
