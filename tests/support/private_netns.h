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

}  // namespace testsupport
