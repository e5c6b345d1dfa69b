#include "renderer/services/openhome.h"

// The OpenHome services come later; their names and types are fixed already.
void openhome_init(const Config&, const std::string&) {}

const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names = {"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

std::string openhome_service_type(const std::string& name) {
  return "urn:av-openhome-org:service:" + name + ":1";
}
