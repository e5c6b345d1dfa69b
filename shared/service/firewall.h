#pragma once
#include <string>
#include <vector>

// Running system tools without a terminal, and the inbound firewall rule each program
// adds for itself.

// Runs a program with its arguments (never through a shell), with no terminal, and
// waits at most 30 s. Its exit code; -1 when it could not start; 259 when it still runs
// after the 30 s (it is left running).
int run_hidden_command(const std::vector<std::string>& argv);

// Full path of a system tool, or empty when the system has none.
std::string system_tool_path(const std::string& tool);

namespace servicehost {

// Lets the local subnets reach these ports; the rule is known by its name.
struct FirewallRule {
  std::string name;
  std::vector<int> tcp_ports;
  std::vector<int> udp_ports;
};

// Removes any earlier rule of that name, then adds it; true when the firewall tool
// accepted it.
bool add_firewall_rule(const FirewallRule& rule);
// Removes every rule of that name; the outcome is not reported.
void delete_firewall_rule(const std::string& name);

// The IPv4 subnets of the interfaces that are up ("192.168.1.0/24"), in system order.
std::vector<std::string> local_subnets();

}  // namespace servicehost
