#pragma once
#include <string>

namespace platform {

// The system's name and release as a product token of a SERVER header, name/major.minor
// ("Linux/6.1"); the name alone when the release cannot be read.
std::string os_name_and_version();

}  // namespace platform
