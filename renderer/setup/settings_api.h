#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "renderer/base/config.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The settings as the ini file holds them, shown and saved by the setup page. A save
// checks every posted field, rewrites the whole file and then restarts the audio engine,
// or the whole renderer when an identity, network or process setting changed.

using SettingsErrors = std::map<std::string, std::string>;  // field name to message

std::string renderer_settings_json(const Config& fresh, const Config& running);
std::string dac_profiles_json(const Config& cfg);
std::string memory_json();

// GET /renderer/api/settings.
void get_settings_route(const Config& running, httplib::Response& res);
// POST /renderer/api/settings.
void save_settings(const httplib::Request& req, httplib::Response& res, const Config& running,
                   const std::string& server_address);

// Applies every valid posted field to cfg and enters a message for each invalid one.
void validate_settings(const httplib::Request& req, Config& cfg, SettingsErrors& errors);
void check_number_range(const httplib::Request& req, const std::string& field, int32_t lowest,
                        int32_t highest, int32_t& value, bool zero_allowed, SettingsErrors& errors);

// "http://" + (bindIp, else the server address) + ":" + httpPort + "/renderer/setup".
std::string restart_url(const Config& cfg, const std::string& server_address);
