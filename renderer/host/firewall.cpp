/*
 * Adds and deletes the renderer's inbound firewall rule through the shared service helpers, both
 * by the same rule name, with the TCP ports taken from the ini file at the time of the call.
 */
#include "renderer/host/firewall.h"

#include "platform/paths/program_paths.h"
#include "renderer/base/config.h"
#include "renderer/base/renderer_paths.h"
#include "shared/service/firewall.h"

namespace {

constexpr const char* kRuleName = "Quenrick";
constexpr int kSsdpPort = 1900;

}  // namespace

bool add_firewall_rule() {
  // The ports as the service will read them at its start.
  Config cfg = reload_config(platform::path_join(data_directory(), "Quenrick.ini"));
  servicehost::FirewallRule rule;
  rule.name = kRuleName;
  rule.tcp_ports = {cfg.httpPort};
  // Equal ports are listed once: 8300 for both gives {8300}.
  if (cfg.eventPort != cfg.httpPort) rule.tcp_ports.push_back(cfg.eventPort);
  rule.udp_ports = {kSsdpPort};
  return servicehost::add_firewall_rule(rule);
}

void delete_firewall_rule() { servicehost::delete_firewall_rule(kRuleName); }
