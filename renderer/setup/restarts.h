#pragma once
#include <string>
#include <vector>

#include "renderer/base/config.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// A new device identity, an engine restart, and the restart of the whole renderer that
// brings it back with the ini file as it now stands.

// POST /renderer/api/regenerate-udn.
void regenerate_udn(const httplib::Request& req, httplib::Response& res, const Config& running,
                    const std::string& server_address);
// POST /renderer/api/restart.
void engine_restart_request(const httplib::Request& req, httplib::Response& res,
                            const Config& running, const std::string& server_address);

// Runs restart_with_new_settings on a detached thread and returns at once; throws
// std::system_error when the thread cannot start.
void start_restart_thread();
// Ends this process and starts the renderer again; returns only when a console restart
// could not start the new instance.
void restart_with_new_settings();
// The arguments a console restart starts the program with (after the program itself).
std::vector<std::string> console_restart_arguments(int pid, int volume, bool mute);
