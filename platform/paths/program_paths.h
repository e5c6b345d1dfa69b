#pragma once
#include <optional>
#include <string>

namespace platform {

// Full path of the running program file; empty when it cannot be read.
std::string program_file_path();

// An environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// The machine-wide application data root: $ProgramData when set (tests point it at a
// temporary folder), else /var/lib for root and the XDG data folder for other users (made
// when missing). Empty when none can be worked out.
std::string program_data_root();

// Joins a folder and a name with the native separator.
std::string path_join(const std::string& dir, const std::string& name);

}  // namespace platform
