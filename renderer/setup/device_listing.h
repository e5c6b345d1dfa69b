#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/base/config.h"

namespace httplib {
struct Response;
}

// The output devices, as the program's own listing mode prints them in a child process:
// parsed, kept for the process, completed from the last full listing's cache file.

struct DeviceEntry {
  int32_t index = 0;
  std::string name;
  std::string backend;  // "wasapi" or "wdmks"
  std::string bits;     // comma-separated, or empty
  std::string rates;    // comma-separated, or empty
  std::string mode;     // kernel-streaming pin type, or empty
};

// Runs the listing child (full: with bit depths and rates); appends what it printed to
// `output`. False with the error text set when it could not start or took too long.
bool run_device_listing(const Config& cfg, std::string& output, std::string& error, bool full);
std::vector<DeviceEntry> parse_device_list(const std::string& text);
// One scan, published for devices_json and scanned_device_names.
void scan_devices(const Config& cfg, bool full);
std::string devices_json();
// GET /renderer/api/devices: the first request of the process scans.
void serve_devices(const Config& cfg, httplib::Response& res);

// "Quenrick.devices" beside the ini file.
std::string device_cache_path(const Config& cfg);

// The DAC watch's two calls (declared for it in setup_site.h): a full scan now, and the
// last scan's names in listing order, each once.
void rescan_devices(const Config& cfg);
std::vector<std::string> scanned_device_names();
// Forgets every scan (tests).
void reset_device_scan_for_tests();
