#pragma once
#include <map>
#include <string>
#include <vector>

#include "server/base/server_config.h"

namespace httplib {
struct Request;
struct Response;
}

// The settings view and save of the setup site.

// Field name to message, in field-name order; one message per field.
using SettingsErrors = std::map<std::string, std::string>;

// GET /api/settings: the settings file's values with the running name, identity and path.
void api_settings(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);
// POST /api/settings, guarded: check, rewrite the file, then apply at once or restart.
void api_settings_save(const httplib::Request& req, httplib::Response& res, const ServerConfig& running);

// Applies the posted form to `settings`, adding a message per refused field.
void validate_server_settings(const httplib::Request& req, ServerConfig& settings, SettingsErrors& errors);
void parse_port_setting(const httplib::Request& req, const std::string& name, int32_t& port, SettingsErrors& errors);
// The music folders of a form value, one per line; refused lines go into `refused`.
std::vector<std::string> parse_folder_lines(const std::string& value, std::string& refused);
std::string server_settings_json(const ServerConfig& file, const ServerConfig& running);
std::string optional_tags_json();
