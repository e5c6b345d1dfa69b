#pragma once
#include <cstdint>
#include <string>

#include "server/upnp/soap_dispatch.h"

// The ContentDirectory:1 action table and Browse.

SoapOutArgs content_directory_dispatch(const std::string& action, const SoapArgMap& args, const SoapContext& ctx);
SoapOutArgs content_directory_browse(const SoapArgMap& args, const SoapContext& ctx);

// The argument's text; empty when absent.
std::string soap_arg(const SoapArgMap& args, const std::string& name);
// An unsigned 32-bit argument by the C library's rules (empty or absent: 0); fault 402
// "invalid <name>" when the text is not wholly a number.
uint32_t soap_uint_arg(const SoapArgMap& args, const std::string& name);

inline constexpr const char* kSearchCapabilities =
    "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author";
