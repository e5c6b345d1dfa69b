#include "renderer/upnp/net_client.h"

// Sockets need no start-up here. The address guess comes with the network helpers.
void net_startup() {}
std::string guess_local_ip() { return "127.0.0.1"; }
