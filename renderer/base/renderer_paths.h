#pragma once
#include <string>

#include "shared/host/program_folder.h"

// Where the renderer's program, data and files live.
std::string data_directory();
std::string default_log_path();
// `path` up to and including its last "\" or "/", then `name`.
std::string sibling_path(const std::string& path, const std::string& name);

// The folder choice behind data_directory, with its inputs given (for tests).
std::string choose_data_directory(const std::string& exe_dir);
