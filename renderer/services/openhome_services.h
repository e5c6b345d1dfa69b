#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

// The OpenHome dispatcher, the Product, Info, Time and Volume services, and the evented
// values of all five services, from which the query actions answer too.

// State-variable name to value text.
using OhmValues = std::map<std::string, std::string>;

// Every OpenHome action passes here; throws SoapFault.
SoapArgs openhome_dispatch(const Config& cfg, const std::string& service, const std::string& action,
                           const std::string& body);
// The evented values of one service; empty for any other name.
OhmValues ohm_evented_values(const Config& cfg, const std::string& service);

SoapArgs ohm_product_action(const Config& cfg, const std::string& action, const SoapArgs& args);
SoapArgs ohm_info_action(const Config& cfg, const std::string& action, const SoapArgs& args);
SoapArgs ohm_volume_action(const Config& cfg, const std::string& action, const SoapArgs& args);

struct OhmTrack {
  std::string uri;
  std::string metadata;
};
// The playlist's current entry while it plays, else the transport's current URI.
OhmTrack ohm_current_track();

// For each (out-argument, value name) pair the named value, "" when missing.
SoapArgs select_values(const OhmValues& values,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
