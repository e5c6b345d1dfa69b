#pragma once
#include <string>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

// ConnectionManager:1: one fixed incoming connection and the formats the renderer takes.
// Throws SoapFault.
SoapArgs renderer_connection_manager_dispatch(const Config& cfg, const std::string& action,
                                              const std::string& body);
