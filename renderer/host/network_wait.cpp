#include "renderer/host/network_wait.h"

// The wait itself comes with the network-state layer; until then the start goes on.
void wait_for_network(const std::string&, int) {}
