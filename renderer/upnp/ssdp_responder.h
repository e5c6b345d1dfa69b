#pragma once
#include <vector>

#include "renderer/host/advertised_device.h"
#include "renderer/host/config.h"

void renderer_ssdp_thread(std::vector<AdvertisedDevice> devices, Config cfg);
void renderer_ssdp_byebye();
void renderer_ssdp_reannounce(bool byebye_first);
void renderer_ssdp_set_playing(bool playing);
