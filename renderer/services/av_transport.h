#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

// The AVTransport action table; throws SoapFault.
SoapArgs avtransport_dispatch(const Config& cfg, const std::string& action, const std::string& body);
// The evented AVTransport values for LastChange.
std::map<std::string, std::string> avt_state_snapshot();
// Brings the player state up to date after the engine moved on to the queued track.
void avt_track_advanced();
// "TRANSITIONING", "PLAYING", "PAUSED_PLAYBACK", else "STOPPED".
const char* transport_state_name(int32_t state);
