#include <gtest/gtest.h>

#include "shared/net/local_subnets.h"
#include "tests/support/private_netns.h"
#include "tests/support/env_skip.h"

namespace {

LocalSubnet subnet(const char* address, int prefix, bool loopback = false) {
  LocalSubnet s;
  parse_ipv4_address(address, s.address);
  s.mask = prefix == 0 ? 0 : ~((1u << (32 - prefix)) - 1);
  s.loopback = loopback;
  return s;
}

// This machine: 192.168.1.10/24 on the LAN, 10.8.0.2/16 on a VPN, and loopback.
const std::vector<LocalSubnet> kOurs = {subnet("127.0.0.1", 8, true), subnet("192.168.1.10", 24),
                                        subnet("10.8.0.2", 16)};

TEST(CallbackHost, TheSubscriberOrAnotherHostOfOurSubnets) {
  struct Case {
    const char* host;
    const char* subscriber;
    bool accepted;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", true},   // itself
      {"192.168.1.21", "192.168.1.20", true},   // its second address, wired beside Wi-Fi
      {"10.8.3.4", "192.168.1.20", true},       // its VPN address, in our VPN subnet
      {"192.168.2.21", "192.168.1.20", false},  // a subnet we are not on
      {"8.8.8.8", "192.168.1.20", false},
      {"192.168.1.10", "192.168.1.20", false},  // this machine, named by another
      {"127.0.0.1", "192.168.1.20", false},
      {"127.0.0.1", "192.168.1.10", true},      // a control point here, listening on loopback
      {"127.0.0.2", "10.8.0.2", true},
      {"127.0.0.2", "127.0.0.1", true},
      {"192.168.1.21", "127.0.0.1", true},      // a control point on this machine
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost", "127.0.0.1", false},
      {"printer.local", "192.168.1.20", false},
      {"192.168.1.021", "192.168.1.20", false},
      {"", "192.168.1.20", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " from " + c.subscriber);
    EXPECT_EQ(callback_host_problem(c.host, c.subscriber, kOurs).empty(), c.accepted)
        << callback_host_problem(c.host, c.subscriber, kOurs);
  }
}

TEST(LocalSubnets, TheMachinesOwnAddressesAreRead) {
  std::string why;
  if (!testsupport::enter_private_lan_netns("10.79.0.1", why)) ORVANE_SKIP_WITHOUT(why);
  EXPECT_TRUE(in_local_subnet("10.79.0.200", false));
  EXPECT_FALSE(in_local_subnet("10.79.1.200", false));
  EXPECT_FALSE(in_local_subnet("127.0.0.1", false));
  EXPECT_TRUE(in_local_subnet("127.0.0.1", true));
  EXPECT_TRUE(callback_host_problem("10.79.0.21", "10.79.0.20").empty());
  EXPECT_FALSE(callback_host_problem("10.80.0.21", "10.79.0.20").empty());
}

}  // namespace
