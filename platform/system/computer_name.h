#pragma once
#include <optional>
#include <string>

namespace platform {

// The machine's name, cut to at most max_chars characters (the short form control
// points show); nothing when it cannot be read.
std::optional<std::string> computer_name(size_t max_chars);

// The machine's host name as the system holds it (a fully qualified one too); nothing
// when it cannot be read.
std::optional<std::string> host_name();

}  // namespace platform
