#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/host/advertised_device.h"
#include "renderer/host/config.h"

// The discovery responder: announces the renderer on 239.255.255.250:1900, answers
// searches, and says goodbye on every stop and restart path.

void renderer_ssdp_thread(std::vector<AdvertisedDevice> devices, Config cfg);
void renderer_ssdp_byebye();
void renderer_ssdp_reannounce(bool byebye_first);
void renderer_ssdp_set_playing(bool playing);

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr const char* kSsdpServer = "Windows/10.0 UPnP/1.0 Quenrick/0.5.9";

// The datagram texts and the matching rules, shared with the tests.
std::vector<std::string> renderer_ssdp_all_targets(const AdvertisedDevice& device);
std::vector<std::string> renderer_ssdp_device_targets(const AdvertisedDevice& device);
std::vector<std::string> renderer_ssdp_targets_for(const std::string& st,
                                                   const AdvertisedDevice& device);
std::string renderer_ssdp_usn(const AdvertisedDevice& device, const std::string& target);
std::string renderer_ssdp_location(const std::string& address, int32_t http_port,
                                   const AdvertisedDevice& device);
std::string renderer_ssdp_header(const std::string& text, const std::string& name);
std::string renderer_ssdp_notify_text(const std::string& address, int32_t http_port,
                                      const AdvertisedDevice& device, const std::string& target,
                                      const std::string& nts);
std::string renderer_ssdp_reply_text(const std::string& address, int32_t http_port,
                                     const AdvertisedDevice& device, const std::string& target);
