#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/udp_multicast.h"

// What both programs' discovery responders share: the device they advertise, the targets
// a search is answered for, the datagram texts, and the gate on search log lines.

// One UPnP device as a responder advertises it.
struct AdvertisedDevice {
  std::string udn;
  std::string deviceType;
  std::string descriptionPath;
  std::vector<std::string> serviceTypes;
};

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr std::size_t kSsdpMaxDatagram = 4095;

// "<system>/<release> UPnP/1.0 <product>/<version>", the SERVER header of SSDP and GENA.
std::string upnp_server_text(const std::string& product_and_version);

// Announced, and answered to ssdp:all: the root device, the UDN, the device type and then
// each service type. Control points that list devices by service type wait for the
// service's own alive and drop the device on its byebye, so every one is sent.
std::vector<std::string> ssdp_targets(const AdvertisedDevice& device);
// The targets an M-SEARCH for `st` is answered with: every one for ssdp:all, else the
// exact match only.
std::vector<std::string> ssdp_targets_for(const std::string& st, const AdvertisedDevice& device);
std::string ssdp_usn(const AdvertisedDevice& device, const std::string& target);
std::string ssdp_location(const std::string& address, int32_t http_port, const AdvertisedDevice& device);
// A header's value, its name compared without regard to case; empty when absent.
std::string ssdp_header(const std::string& datagram, const std::string& name);
std::string ssdp_notify_text(const std::string& server, const std::string& address, int32_t http_port,
                             const AdvertisedDevice& device, const std::string& target,
                             const std::string& nts);
std::string ssdp_reply_text(const std::string& server, const std::string& address, int32_t http_port,
                            const AdvertisedDevice& device, const std::string& target);

// Each program's own wording of the socket set-up's troubles; the address (and for a
// failed join the error) follows the texts that end in "on " or "to ".
struct SsdpSocketTexts {
  const char* bind_failed;       // the whole line
  const char* join_retry;        // after "... on <address> (error N)"
  const char* join_failed;       // the whole line
  const char* interface_failed;  // followed by the address
};
using SsdpLog = std::function<void(int level, const std::string& text)>;

// The responder's socket: bound to the SSDP port with address reuse, in the group on
// `address` (any interface when that fails), sending from it; kNoSocket when it cannot be
// bound. Levels are those of shared/log.
platform::SocketHandle ssdp_open_socket(const std::string& address, const SsdpSocketTexts& texts,
                                        const SsdpLog& log);

// An M-SEARCH that came in before the next announcement is due.
struct SsdpSearch {
  std::string ip;
  uint16_t port = 0;
  std::string st;  // its search target
};
// Waits for a datagram until `interval_sec` after `last_announce`; the search when it was
// an M-SEARCH, nothing for any other datagram or at the time-out.
std::optional<SsdpSearch> ssdp_receive_search(platform::SocketHandle s, std::string& buffer,
                                              std::chrono::steady_clock::time_point last_announce,
                                              int64_t interval_sec);

// One log line per sender and search text a minute. Both are chosen by any LAN host, so
// the table is pruned before it grows past a bound.
class SsdpSearchLogGate {
 public:
  bool due(const std::string& ip, const std::string& st);

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};
