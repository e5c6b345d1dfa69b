#pragma once
#include <string>

// The folder of the running program file; "." when its path cannot be read, is too
// long for the paths the programs build, or has no separator.
std::string exe_directory();
