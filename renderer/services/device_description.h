#pragma once
#include <string>
#include <vector>

#include "renderer/base/config.h"

// The model the renderer describes itself as, in its description and to OpenHome.
inline constexpr const char* kRendererModelName = "Orvane Lumetra Network Renderer";
inline constexpr const char* kRendererModelDescription = "Bit-perfect network audio renderer";

// One entry of the device description's service list.
struct DescriptionService {
  std::string name;         // "AVTransport", "Product", ...
  std::string basePath;     // "/renderer/" + name: the control URL; + ".xml" the SCPD URL
  std::string serviceType;  // empty: "urn:schemas-upnp-org:service:" + name + ":1"
  std::string serviceId;    // empty: "urn:upnp-org:serviceId:" + name
};

// The UPnP device description of the renderer, built anew for every request.
std::string renderer_description_xml(const Config& cfg, const std::string& address,
                                     const std::string& udn, const std::string& friendly_name,
                                     const std::string& device_type,
                                     const std::string& model_name,
                                     const std::string& model_description,
                                     const std::vector<DescriptionService>& services);
