#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/base/config.h"
#include "shared/upnp/ssdp.h"

// The discovery responder: announces the renderer on 239.255.255.250:1900, answers
// searches, and says goodbye on every stop and restart path.

void renderer_ssdp_thread(std::vector<AdvertisedDevice> devices, Config cfg);
void renderer_ssdp_byebye();
void renderer_ssdp_reannounce(bool byebye_first);
// Playing only stretches the announcement interval; searches are answered either way.
void renderer_ssdp_set_playing(bool playing);

// The SERVER header of the renderer's SSDP and GENA messages.
const std::string& renderer_upnp_server();
