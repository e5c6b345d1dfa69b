#pragma once
// Moves the calling thread (and every thread and child it starts afterwards) into a new,
// empty network namespace whose loopback carries multicast, so that discovery traffic
// never leaves the test. Needs root; the namespace goes away with the process.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline bool enter_private_netns(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to create a private network namespace";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why = "unshare(CLONE_NEWNET) failed";
    return false;
  }
  if (std::system("ip link set lo up && ip link set lo multicast on && "
                  "ip route add 224.0.0.0/4 dev lo") != 0) {
    why = "could not set up multicast on the namespace's loopback (is iproute2 installed?)";
    return false;
  }
  return true;
}

// As above, plus a veth pair whose first end carries `ip`/24 and a default route, so that
// the programs see a LAN address with a gateway. Both ends stay inside the namespace, so
// nothing sent there can leave it.
inline bool enter_private_lan_netns(const std::string& ip, std::string& why) {
  if (!enter_private_netns(why)) return false;
  const std::string gateway = ip.substr(0, ip.rfind('.')) + ".254";
  const std::string script =
      "ip route del 224.0.0.0/4 dev lo && ip link add v0 type veth peer name v1 && "
      "ip addr add " + ip + "/24 dev v0 && ip link set v0 multicast on && ip link set v0 up && "
      "ip link set v1 up && ip route add default via " + gateway + " dev v0 && "
      "ip route add 224.0.0.0/4 dev v0";
  if (std::system(script.c_str()) != 0) {
    why = "could not set up a veth pair in the private namespace";
    return false;
  }
  return true;
}

}  // namespace testsupport
