/*
 * Decides whether an IPv4 address lies on one of the machine's networks and whether event
 * callbacks may go to a given host. Addresses are parsed to host-order integers and compared under
 * masks built from prefix lengths. The subnets come from a process-wide snapshot behind a mutex,
 * which callers receive as a copy. The shorter callback check settles the simple cases first and
 * fetches that snapshot for the rest.
 */
#include "shared/net/local_subnets.h"

#include <chrono>
#include <mutex>

#include "platform/net/udp_multicast.h"
#include "platform/net_state/net_state.h"

namespace {

constexpr auto kRereadAfter = std::chrono::seconds(1);

uint32_t prefix_mask(int prefix_length) {
  // Lengths of 0 or above 32 would make the shift below undefined. A length of 24 gives (1 << 8) -
  // 1 = 255, inverted to 0xFFFFFF00.
  if (prefix_length <= 0) return 0;
  if (prefix_length >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix_length)) - 1);
}

bool is_own_address(uint32_t address, const std::vector<LocalSubnet>& subnets) {
  for (const LocalSubnet& s : subnets)
    if (s.address == address) return true;
  return (address >> 24) == 127;
}

}  // namespace

bool parse_ipv4_address(const std::string& text, uint32_t& address) {
  if (!platform::is_ipv4_text(text)) return false;
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    uint32_t octet = 0;
    while (at < text.size() && text[at] != '.') octet = octet * 10 + static_cast<uint32_t>(text[at++] - '0');
    ++at;
    value = (value << 8) | octet;
  }
  address = value;
  return true;
}

std::vector<LocalSubnet> local_subnets() {
  static std::mutex mutex;
  static std::vector<LocalSubnet> cached;
  static std::chrono::steady_clock::time_point read_at;
  static bool read_once = false;
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  // The separate flag forces the first reading, since read_at holds no real time until then.
  if (!read_once || now - read_at >= kRereadAfter) {
    std::vector<LocalSubnet> fresh;
    for (const platform::Ipv4Address& a : platform::list_ipv4_addresses()) {
      LocalSubnet s;
      if (!parse_ipv4_address(a.address, s.address)) continue;
      s.mask = prefix_mask(a.prefix_length);
      s.loopback = a.loopback || (s.address >> 24) == 127;
      fresh.push_back(s);
    }
    cached = std::move(fresh);
    read_at = now;
    read_once = true;
  }
  return cached;
}

bool in_subnets(const std::string& ip, const std::vector<LocalSubnet>& subnets, bool with_loopback) {
  uint32_t address = 0;
  if (!parse_ipv4_address(ip, address)) return false;
  for (const LocalSubnet& s : subnets) {
    if (s.loopback && !with_loopback) continue;
    if ((address & s.mask) == (s.address & s.mask)) return true;
  }
  return false;
}

bool in_local_subnet(const std::string& ip, bool with_loopback) {
  return in_subnets(ip, local_subnets(), with_loopback);
}

std::string callback_host_problem(const std::string& host, const std::string& subscriber,
                                  const std::vector<LocalSubnet>& subnets) {
  uint32_t address = 0;
  if (!parse_ipv4_address(host, address)) return "callback host is not an IPv4 address";
  // The subscriber's own address passes before any subnet test, so it may lie outside the local
  // subnets.
  if (host == subscriber) return {};
  uint32_t from = 0;
  const bool subscriber_is_here = parse_ipv4_address(subscriber, from) && is_own_address(from, subnets);
  if (is_own_address(address, subnets) && !subscriber_is_here)
    return "callback host " + host + " is this machine, not the subscriber " + subscriber;
  // A control point on this machine may listen on loopback only.
  if (subscriber_is_here && (address >> 24) == 127) return {};
  // Loopback subnets are left out here; the one loopback case that is allowed has already returned
  // above.
  if (!in_subnets(host, subnets, false))
    return "callback host " + host + " is neither the subscriber " + subscriber + " nor in a local subnet";
  return {};
}

std::string callback_host_problem(const std::string& host, const std::string& subscriber) {
  uint32_t address = 0;
  if (!parse_ipv4_address(host, address)) return "callback host is not an IPv4 address";
  if (host == subscriber) return {};
  return callback_host_problem(host, subscriber, local_subnets());
}
