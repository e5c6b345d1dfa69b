/*
 * Opens ports to the local subnets by running the nft tool, and finds its own rules again by the
 * comment they carry. Adding first deletes the rules of that name, then inserts up to one rule for
 * TCP and one for UDP. Deleting lists the chain with handles, picks the lines with the matching
 * comment and removes them one by one. Each command blocks the caller until it ends or its wait
 * runs out.
 */
#include "shared/service/firewall.h"

#include <algorithm>

#include "platform/net_state/net_state.h"
#include "platform/services/command.h"
#include "shared/service/service_host.h"

namespace {

constexpr int kHiddenCommandTimeoutMs = 30000;
// The stock nftables input chain; a rule in a table of our own could not override a
// drop elsewhere, so ours goes first in this one.
const std::vector<std::string> kInputChain = {"inet", "filter", "input"};

// The quotes are part of the argument: nft parses its arguments as rule text, and no shell is
// there to strip them.
std::string comment_of(const std::string& name) { return "\"" + name + "\""; }

std::string set_of(const std::vector<std::string>& items) {
  std::string s = "{ ";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + " }";
}

std::vector<std::string> nft(std::vector<std::string> args) {
  args.insert(args.begin(), system_tool_path("nft"));
  return args;
}

// Handles of the rules of the input chain that carry this name, from "nft -a list".
std::vector<std::string> rule_handles(const std::string& listing, const std::string& name) {
  std::vector<std::string> handles;
  // The closing quote belongs to the tag, so looking for "App" does not hit a rule named "App 2".
  const std::string tag = "comment " + comment_of(name);
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(pos, end - pos);
    pos = end + 1;
    size_t c = line.find(tag);
    if (c == std::string::npos) continue;
    size_t after = c + tag.size();
    if (after < line.size() && line[after] != ' ') continue;
    size_t h = line.find("# handle ", after);
    if (h == std::string::npos) continue;
    std::string digits;
    // The 9 skips "# handle " itself; a line ending in "# handle 12" yields "12".
    for (size_t i = h + 9; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) digits += line[i];
    if (!digits.empty()) handles.push_back(digits);
  }
  return handles;
}

}  // namespace

int run_hidden_command(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  return platform::run_command(argv, servicehost::scaled_wait_ms(kHiddenCommandTimeoutMs));
}

std::string system_tool_path(const std::string& tool) { return platform::find_program(tool); }

namespace servicehost {

std::vector<std::string> local_subnets() {
  std::vector<std::string> out;
  for (const auto& a : platform::list_ipv4_addresses()) {
    if (!a.interface_up || a.loopback || a.tunnel) continue;
    // Two addresses on one network share a subnet, which is listed once.
    if (std::find(out.begin(), out.end(), a.subnet) == out.end()) out.push_back(a.subnet);
  }
  return out;
}

void delete_firewall_rule(const std::string& name) {
  if (system_tool_path("nft").empty()) return;
  std::vector<std::string> list = {"-a", "list", "chain"};
  list.insert(list.end(), kInputChain.begin(), kInputChain.end());
  std::string listing;
  if (platform::run_command(nft(list), scaled_wait_ms(kHiddenCommandTimeoutMs), &listing) != 0)
    return;
  // Handles stay fixed while other rules go, so one listing serves for all the deletions.
  for (const auto& handle : rule_handles(listing, name)) {
    std::vector<std::string> del = {"delete", "rule"};
    del.insert(del.end(), kInputChain.begin(), kInputChain.end());
    del.insert(del.end(), {"handle", handle});
    run_hidden_command(nft(del));
  }
}

bool add_firewall_rule(const FirewallRule& rule) {
  // Removing first keeps repeated calls from stacking copies. The earlier rule is gone even when
  // the steps below fail.
  delete_firewall_rule(rule.name);
  if (system_tool_path("nft").empty()) return false;
  std::vector<std::string> subnets = local_subnets();
  // With no subnet there is no source to allow, so nothing is inserted.
  if (subnets.empty()) return false;

  auto add = [&](const char* proto, const std::vector<int>& ports) {
    // An empty port list counts as done, so a rule with just TCP or just UDP ports can succeed.
    if (ports.empty()) return true;
    std::vector<std::string> p;
    for (int port : ports) p.push_back(std::to_string(port));
    std::vector<std::string> args = {"insert", "rule"};
    args.insert(args.end(), kInputChain.begin(), kInputChain.end());
    args.insert(args.end(), {"ip", "saddr", set_of(subnets), proto, "dport", set_of(p), "accept",
                             "comment", comment_of(rule.name)});
    return run_hidden_command(nft(args)) == 0;
  };
  // UDP is not tried once TCP has failed.
  bool ok = add("tcp", rule.tcp_ports) && add("udp", rule.udp_ports);
  // Half a rule would be a surprise later on.
  if (!ok) delete_firewall_rule(rule.name);
  return ok;
}

}  // namespace servicehost
