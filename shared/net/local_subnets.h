#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The machine's own IPv4 subnets, for deciding which peers are on the LAN.

struct LocalSubnet {
  uint32_t address = 0;  // the machine's own address on it, host order
  uint32_t mask = 0;
  bool loopback = false;
};

// A dotted IPv4 address in host order; false for anything else.
bool parse_ipv4_address(const std::string& text, uint32_t& address);

// The subnets of the machine's addresses, read again from the system once the last
// reading is a second old.
std::vector<LocalSubnet> local_subnets();

// True when `ip` lies in one of the subnets (loopback ones only when asked for).
bool in_subnets(const std::string& ip, const std::vector<LocalSubnet>& subnets, bool with_loopback);
bool in_local_subnet(const std::string& ip, bool with_loopback);

// Why a GENA callback host must not be sent events, or empty. Accepted: the subscriber's
// own address, or another host of a subnet of ours (a control point with a second
// address), or loopback when the subscriber is this machine. Names, hosts elsewhere,
// loopback and this machine's own addresses named by another host are refused, so that no
// third host can be made a target.
std::string callback_host_problem(const std::string& host, const std::string& subscriber,
                                  const std::vector<LocalSubnet>& subnets);
std::string callback_host_problem(const std::string& host, const std::string& subscriber);
