#pragma once
#include <string>
#include <vector>

#include "platform/volumes/volumes.h"

namespace httplib {
struct Request;
struct Response;
}

// The folder picker's levels: the roots ("/" and the local disks mounted on it), then
// one folder at a time. Only absolute paths to plain, readable folders are listed.

// GET /api/folders?path=..., guarded although it only reads.
void api_folders(const httplib::Request& req, httplib::Response& res);
std::string drive_list_json();
std::string drive_list_json_of(const std::vector<platform::Volume>& volumes);
// False when the path is not an absolute path of plain components, or cannot be listed.
bool folder_list_json(const std::string& path, std::string& out);
