#pragma once
#include <string>

#include "server/upnp/soap_dispatch.h"

// ConnectionManager of a pure source: fixed answers and the list of served formats.
SoapOutArgs server_connection_manager_dispatch(const std::string& action, const SoapArgMap& args,
                                               const SoapContext& ctx);
