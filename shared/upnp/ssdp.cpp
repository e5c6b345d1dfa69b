/*
 * Turns an advertised device into SSDP message texts and handles the listening side of discovery.
 * ssdp_open_socket yields the handle that ssdp_receive_search waits on; the search target it
 * extracts can go through ssdp_targets_for, and each resulting target into ssdp_reply_text.
 * Announcements pair ssdp_targets with ssdp_notify_text instead. Nothing here sends a datagram,
 * and the only state kept between calls is the table in SsdpSearchLogGate, which has no lock of
 * its own.
 */
#include "shared/upnp/ssdp.h"

#include <algorithm>
#include <iterator>

#include "platform/system/os_version.h"
#include "shared/log/process_log.h"
#include "shared/text/ascii.h"

namespace {

// In seconds, so one day: a device must announce itself again within it or control points may
// consider it gone.
constexpr const char* kMaxAge = "86400";
constexpr int64_t kSearchLogGateSec = 60;
constexpr std::size_t kSearchLogPruneAt = 256;

}  // namespace

std::string upnp_server_text(const std::string& product_and_version) {
  return platform::os_name_and_version() + " UPnP/1.0 " + product_and_version;
}

std::vector<std::string> ssdp_targets(const AdvertisedDevice& device) {
  std::vector<std::string> targets = {"upnp:rootdevice", device.udn, device.deviceType};
  targets.insert(targets.end(), device.serviceTypes.begin(), device.serviceTypes.end());
  return targets;
}

std::vector<std::string> ssdp_targets_for(const std::string& st, const AdvertisedDevice& device) {
  if (st == "ssdp:all") return ssdp_targets(device);
  // The comparison is case-sensitive, and returning at the first match gives one answer even if a
  // service type is listed twice.
  for (const auto& target : ssdp_targets(device))
    if (target == st) return {target};
  return {};
}

std::string ssdp_usn(const AdvertisedDevice& device, const std::string& target) {
  // With udn "uuid:1", the target "uuid:1" gives "uuid:1" alone, while "upnp:rootdevice" gives
  // "uuid:1::upnp:rootdevice".
  return target == device.udn ? device.udn : device.udn + "::" + target;
}

std::string ssdp_location(const std::string& address, int32_t http_port, const AdvertisedDevice& device) {
  // No separator is added after the port, so descriptionPath must begin with a slash.
  return "http://" + address + ":" + std::to_string(http_port) + device.descriptionPath;
}

std::string ssdp_header(const std::string& datagram, const std::string& name) {
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    std::size_t end = datagram.find('\n', pos);
    if (end == std::string::npos) end = datagram.size();
    std::string line = datagram.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length test comes first so that the colon lookup stays inside the line. The colon must
    // follow the name directly: "ST:" is a match with an empty value, "ST : x" is none.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!ascii_iequals(std::string_view(line).substr(0, name.size()), name)) continue;
    std::size_t v = name.size() + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return {};
}

std::string ssdp_notify_text(const std::string& server, const std::string& address, int32_t http_port,
                             const AdvertisedDevice& device, const std::string& target,
                             const std::string& nts) {
  std::string text = "NOTIFY * HTTP/1.1\r\n";
  text += std::string("HOST: ") + kSsdpGroup + ":" + std::to_string(kSsdpPort) + "\r\n";
  text += std::string("CACHE-CONTROL: max-age=") + kMaxAge + "\r\n";
  text += "NT: " + target + "\r\n";
  text += "NTS: " + nts + "\r\n";
  text += "USN: " + ssdp_usn(device, target) + "\r\n";
  text += "SERVER: " + server + "\r\n";
  // Only an alive message carries a location; a byebye leaves it out.
  if (nts == "ssdp:alive") text += "LOCATION: " + ssdp_location(address, http_port, device) + "\r\n";
  text += "\r\n";
  return text;
}

std::string ssdp_reply_text(const std::string& server, const std::string& address, int32_t http_port,
                            const AdvertisedDevice& device, const std::string& target) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  text += std::string("CACHE-CONTROL: max-age=") + kMaxAge + "\r\n";
  text += "EXT:\r\n";
  text += "LOCATION: " + ssdp_location(address, http_port, device) + "\r\n";
  text += "SERVER: " + server + "\r\n";
  text += "ST: " + target + "\r\n";
  text += "USN: " + ssdp_usn(device, target) + "\r\n";
  text += "\r\n";
  return text;
}

platform::SocketHandle ssdp_open_socket(const std::string& address, const SsdpSocketTexts& texts,
                                        const SsdpLog& log) {
  platform::SocketHandle s = platform::udp_open();
  if (s == platform::kNoSocket) {
    log(kLogError, "could not create SSDP socket");
    return s;
  }
  // Must precede the bind to have effect: other UPnP software on the host may already hold the
  // port.
  platform::udp_set_reuse_address(s);
  if (!platform::udp_bind_any(s, kSsdpPort)) {
    log(kLogError, texts.bind_failed);
    platform::close_socket_handle(s);
    return platform::kNoSocket;
  }
  const bool valid_ip = platform::is_ipv4_text(address);
  if (platform::udp_join_group(s, kSsdpGroup, valid_ip ? address : "")) {
    log(kLogInfo, "joined the SSDP multicast group on " + address);
  } else {
    // The error is read before the second join, which could overwrite it. If that join fails too,
    // the socket is still returned, so a valid handle does not prove group membership.
    log(kLogWarn, "could not join the SSDP multicast group on " + address + " (error " +
                      std::to_string(platform::last_socket_error()) + ")" + texts.join_retry);
    if (!platform::udp_join_group(s, kSsdpGroup, "")) log(kLogWarn, texts.join_failed);
  }
  if (valid_ip && !platform::udp_set_multicast_interface(s, address))
    log(kLogWarn, texts.interface_failed + address);
  return s;
}

std::optional<SsdpSearch> ssdp_receive_search(platform::SocketHandle s, std::string& buffer,
                                              std::chrono::steady_clock::time_point last_announce,
                                              int64_t interval_sec) {
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_announce)
          .count();
  // With an interval of 900, 890 elapsed seconds give 10000 ms; 905 would give a negative wait, so
  // the floor makes it 1000 ms.
  const int timeout_ms = static_cast<int>(std::max<int64_t>(interval_sec - elapsed, 1) * 1000);
  SsdpSearch search;
  const int n = platform::udp_receive(s, buffer.data(), buffer.size(), timeout_ms, search.ip, search.port);
  // The buffer must arrive already sized, as its size is the receive capacity. Checking n first
  // keeps a time-out or short datagram from matching bytes left by an earlier one.
  if (n < 8 || buffer.compare(0, 8, "M-SEARCH") != 0) return std::nullopt;
  search.st = ssdp_header(buffer.substr(0, static_cast<std::size_t>(n)), "ST");
  return search;
}

bool SsdpSearchLogGate::due(const std::string& ip, const std::string& st) {
  const auto now = std::chrono::steady_clock::now();
  const auto gate = std::chrono::seconds(kSearchLogGateSec);
  if (last_.size() >= kSearchLogPruneAt) {
    // Entries older than the gate no longer hold anything back.
    for (auto it = last_.begin(); it != last_.end();)
      it = now - it->second > gate ? last_.erase(it) : std::next(it);
    // When every entry is still recent the whole table goes: some lines may repeat early, but
    // memory stays bounded.
    if (last_.size() >= kSearchLogPruneAt) last_.clear();
  }
  const std::string key = ip + " " + st;
  auto found = last_.find(key);
  // A refusal leaves the stored time alone, so constant repeats still get through: logged at 0 s,
  // refused at 30 s and 60 s, logged at 61 s.
  if (found != last_.end() && now - found->second <= gate) return false;
  last_[key] = now;
  return true;
}
