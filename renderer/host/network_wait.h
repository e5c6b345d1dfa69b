#pragma once
#include <string>

// Returns when a usable LAN address is up (no limit), then after at most limit_seconds
// more once internet access is there or the limit ran out.
void wait_for_network(const std::string& bindIp, int limit_seconds);
