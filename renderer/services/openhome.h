#pragma once
#include <string>
#include <vector>

// The five OpenHome services: their names, types and service descriptions.

// Product, Playlist, Info, Time, Volume: the order of routes and listings.
const std::vector<std::string>& openhome_service_names();
std::string openhome_service_type(const std::string& name);
// Exactly one of the five names (case-sensitive).
bool is_openhome_service(const std::string& name);
