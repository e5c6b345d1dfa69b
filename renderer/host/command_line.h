#pragma once
#include <string>

#include "renderer/base/config.h"
#include "shared/host/device_uuid.h"

// The roles one program serves, in the order they are tried (first match wins).
enum class RendererRole { ListDevices, Selftest, Engine, InstallService, UninstallService, RestartService, Renderer };
RendererRole select_role(const Config& cfg);

// Builds the record every process of the program starts with: defaults, the ini file
// from the data folder, then the command line. --help prints the usage and exits.
Config load_config(int argc, char** argv);
std::string next_arg_value(int& pos, int argc, char** argv, const std::string& option);
void print_usage(const std::string& ini_path);
