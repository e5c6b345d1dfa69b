#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/host/advertised_device.h"
#include "server/host/server_config.h"

// Discovery of the MediaServer: ssdp:alive at start and every 12 hours, answers to
// M-SEARCH, and one byebye when the server stops.

inline constexpr const char* kServerSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kServerSsdpPort = 1900;
inline constexpr const char* kServerSsdpServer = "Windows/10.0 UPnP/1.0 Vestamar/0.3.5";
inline constexpr int64_t kServerSsdpAnnounceSec = 43200;

// The thread body; runs until server_ssdp_byebye clears the running flag.
void server_ssdp_thread(ServerConfig cfg, std::string address, AdvertisedDevice device);
// Stops the responder and says goodbye, at most once per process; from any thread.
void server_ssdp_byebye();
// Sends the NOTIFY set; returns how many datagrams went out whole. Each failed send
// appends " " + its error number to `errors` when given.
int server_ssdp_notify(const std::string& nts, std::string* errors);

// The texts and matching rules.
std::vector<std::string> server_ssdp_announce_targets(const AdvertisedDevice& device);
std::vector<std::string> server_ssdp_search_targets(const AdvertisedDevice& device);
std::vector<std::string> server_ssdp_targets_for(const std::string& st, const AdvertisedDevice& device);
std::string server_ssdp_usn(const AdvertisedDevice& device, const std::string& target);
std::string ssdp_location_url(const std::string& address, int32_t http_port, const AdvertisedDevice& device);
std::string server_ssdp_header(const std::string& datagram, const std::string& name);
std::string server_ssdp_notify_text(const std::string& address, int32_t http_port,
                                    const AdvertisedDevice& device, const std::string& target,
                                    const std::string& nts);
std::string server_ssdp_reply_text(const std::string& address, int32_t http_port,
                                   const AdvertisedDevice& device, const std::string& target);
