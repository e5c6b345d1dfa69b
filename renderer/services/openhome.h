#pragma once
#include <string>
#include <vector>

#include "renderer/services/service_descriptions.h"

// The five OpenHome services: their names, types and service descriptions.

// Product, Playlist, Info, Time, Volume: the order of routes and listings.
const std::vector<std::string>& openhome_service_names();
std::string openhome_service_type(const std::string& name);
// Exactly one of the five names (case-sensitive).
bool is_openhome_service(const std::string& name);
// The service description of one of the five, built anew each call; "" for other names.
std::string openhome_service_table(const std::string& name);
std::string openhome_scpd_xml(const std::vector<ScpdAction>& actions,
                              const std::vector<ScpdStateVariable>& variables);
