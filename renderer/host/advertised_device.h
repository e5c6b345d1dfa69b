#pragma once
#include <string>
#include <vector>

// One UPnP device as the SSDP responder advertises it.
struct AdvertisedDevice {
  std::string udn;
  std::string deviceType;
  std::string descriptionPath;
  std::vector<std::string> serviceTypes;
};
