#pragma once
#include <string>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

// RenderingControl:1: volume and mute, which live in the engine. Throws SoapFault.
SoapArgs rendering_control_dispatch(const Config& cfg, const std::string& action,
                                    const std::string& body);
// The evented values, Volume and Mute, for the LastChange event.
std::map<std::string, std::string> rcs_state_snapshot();
