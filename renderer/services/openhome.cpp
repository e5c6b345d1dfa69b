#include "renderer/services/openhome.h"

#include <algorithm>

const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names = {"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

std::string openhome_service_type(const std::string& name) {
  return "urn:av-openhome-org:service:" + name + ":1";
}

bool is_openhome_service(const std::string& name) {
  const auto& names = openhome_service_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}
