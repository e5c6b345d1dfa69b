#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The machine's IPv4 network state, read from the kernel's routing socket of the
// calling thread's network namespace, and notifications when it changes.
namespace platform {

struct Ipv4Address {
  std::string interface_name;
  bool interface_up = false;  // up and running (carrier, or a device without one)
  bool loopback = false;
  bool tunnel = false;        // a tunnel or a device without a link layer
  bool has_gateway = false;   // a route through a gateway leaves on this interface
  bool preferred = false;     // neither tentative, deprecated nor failed duplicate detection
  std::string address;        // dotted
  int prefix_length = 0;
  std::string subnet;         // "192.168.1.0/24"
};

// Every IPv4 address, in the order the system lists interfaces and their addresses.
// Empty when the state cannot be read.
std::vector<Ipv4Address> list_ipv4_addresses();

// True when a default route leaves through an interface that is up.
bool has_default_route();

// Calls back on a thread of its own whenever links, IPv4 addresses or IPv4 routes
// change; the callbacks stop when the object is destroyed.
class NetworkChangeSubscription {
 public:
  virtual ~NetworkChangeSubscription() = default;
};
// Nothing when the notifications cannot be set up.
std::unique_ptr<NetworkChangeSubscription> subscribe_network_changes(std::function<void()> callback);

}  // namespace platform
