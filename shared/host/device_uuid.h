#pragma once
#include <string>

// A new device identity: "uuid:" and a random version-4 UUID in lower-case hex.
std::string make_device_uuid();
