/*
 * Packs the bind address and time limit into options and runs the shared wait on the real network
 * hooks.
 */
#include "renderer/host/network_wait.h"

#include "shared/service/network_wait.h"

void wait_for_network(const std::string& bindIp, int limit_seconds) {
  servicehost::NetworkWaitOptions o;
  o.bindIp = bindIp;
  o.limit_seconds = limit_seconds;
  servicehost::run_network_wait(o, servicehost::real_network_hooks());
}
