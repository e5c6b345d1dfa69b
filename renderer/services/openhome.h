#pragma once
#include <string>
#include <vector>

#include "renderer/host/config.h"

void openhome_init(const Config& cfg, const std::string& advertised_ip);
// Product, Playlist, Info, Time, Volume.
const std::vector<std::string>& openhome_service_names();
std::string openhome_service_type(const std::string& name);
