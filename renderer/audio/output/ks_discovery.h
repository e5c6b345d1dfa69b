#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_endpoints/audio_endpoints.h"

// Finding the kernel-streaming devices: which filters are DACs, the names that match what
// the user sees among the audio endpoints, the listing lines, the device that a wanted
// name or number selects, the render pin, and the formats a filter's ranges claim.

constexpr int kKsMaxSeen = 64;
constexpr int kKsProbeEntries = 36;

// A (rate, valid bits) pair a pin's data ranges claim.
using KsEntry = std::pair<uint32_t, uint32_t>;

struct KsSelection {
  bool found = false;
  std::string path;
  std::string name;
  int channel = -1;  // the two digits after "_c_" in the path, -1 when none
};

// Listing mode prints the devices (with the per-rate lines when full) and returns true;
// selection mode fills `sel` and returns whether a device was selected. The index picks
// by position when no name or number is wanted (below 0: the first).
bool wdmks_list_devices(int index, const char* wanted, bool listing, bool full, KsSelection* sel);
// "WDM-KS output devices:", the listing, a blank line.
void wdmks_print_devices(bool full);

// The render pin of the filter: the first looped one, else the first streaming one.
bool find_render_pin(const std::string& path, const std::string& name, uint32_t& pin, bool& looped);
bool ks_pin_category_name(const std::string& path, std::string& out);
int ks_probe_ranges(const std::string& path, std::vector<KsEntry>& entries, int capacity, bool* has_looped,
                    bool* has_streaming);
int ks_probe_via_endpoint(const std::string& endpoint_name, std::vector<KsEntry>& entries, int capacity);
bool ks_try_format(const std::string& path, uint32_t pin, bool looped, uint32_t rate, uint32_t bits, bool packed);
// The first DAC endpoint name containing the device name or contained in it.
bool match_endpoint_name(const std::string& device_name, std::string& out);
platform::audio::EndpointPtr find_endpoint_by_name(const std::string& name);
// The channel number a path carries after "_c_", -1 when none.
int ks_path_channel(const std::string& path);
