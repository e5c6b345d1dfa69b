#pragma once
#include <string>

void net_startup();
// The LAN IPv4 address in dotted form; "127.0.0.1" when none can be found.
std::string guess_local_ip();
