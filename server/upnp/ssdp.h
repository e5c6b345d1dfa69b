#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/base/server_config.h"
#include "shared/upnp/ssdp.h"

// Discovery of the MediaServer: ssdp:alive at start and every 12 hours, answers to
// M-SEARCH, and one byebye when the server stops.

// The SERVER header of the media server's SSDP and GENA messages.
const std::string& server_upnp_server();
inline constexpr int64_t kServerSsdpAnnounceSec = 43200;

// The thread body; runs until server_ssdp_byebye clears the running flag.
void server_ssdp_thread(ServerConfig cfg, std::string address, AdvertisedDevice device);
// Stops the responder and says goodbye, at most once per process; from any thread.
void server_ssdp_byebye();
// Sends the NOTIFY set; returns how many datagrams went out whole. Each failed send
// appends " " + its error number to `errors` when given.
int server_ssdp_notify(const std::string& nts, std::string* errors);
