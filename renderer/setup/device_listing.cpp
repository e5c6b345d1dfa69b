/*
 * Finds the audio output devices by running a listing command in a child process and parsing the
 * lines it prints. A scan runs the child, completes entries that lack details from the cache file
 * and from the previous scan, then publishes the list with its time and error text. The JSON and
 * name readers see only published results. A full scan also renews the cache file, which later
 * quick scans draw on.
 */
#include "renderer/setup/device_listing.h"

#include <httplib.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "platform/services/command.h"
#include "renderer/base/renderer_paths.h"
#include "renderer/setup/setup_links.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"

namespace {

// Taken before device_mutex, never after it. The slow child runs under this lock alone, so readers
// of the published list need not wait for a scan to finish.
std::mutex device_scan_mutex;  // whole scans, one at a time
std::mutex device_mutex;       // the published results
std::vector<DeviceEntry> scanned_devices;
bool devices_scanned = false;
int64_t device_scan_time = 0;
std::string device_scan_error;

// Drops empty items and plain zeros: "16,0,24," becomes "16,24", and "0" becomes an empty string,
// which the scan then treats as unknown.
std::string clean_bits(const std::string& text) {
  std::string out, item;
  auto take = [&] {
    if (!item.empty() && item != "0") {
      if (!out.empty()) out += ',';
      out += item;
    }
    item.clear();
  };
  for (char c : text) {
    if (c == ',') take();
    else item += c;
  }
  // The last item has no comma behind it, so it is taken here.
  take();
  return out;
}

// An unreadable file gives an empty text, so a cache that does not exist yet simply parses to no
// entries.
std::string read_whole(const std::string& path) {
  std::string text;
  if (!platform::read_file(path, text)) text.clear();
  return text;
}

}  // namespace

std::string device_cache_path(const Config& cfg) { return sibling_path(cfg.iniPath, "Quenrick.devices"); }

bool run_device_listing(const Config& cfg, std::string& output, std::string& error, bool full) {
  const RendererSetupLinks& links = setup_site_links();
  std::vector<std::string> argv = links.listing_command;
  // With no command configured, the running program starts itself in listing mode.
  if (argv.empty()) argv.push_back(platform::program_file_path());
  argv.push_back(full ? "--list-devices-full" : "--list-devices");
  platform::CapturedRun run = platform::run_captured(argv, links.listing_timeout_ms, true);
  if (run.pipe_failed) {
    error = "could not create pipe";
    return false;
  }
  if (!run.started) {
    error = "could not start the device listing (error " + std::to_string(run.start_error) + ")";
    return false;
  }
  // What was printed is kept even when the child ran out of time, so devices listed up to then can
  // still be shown.
  output += run.output;
  if (run.timed_out) error = "the device listing took too long";
  // The result is judged by the error text, so `error` has to be empty on entry.
  return error.empty();
}

std::vector<DeviceEntry> parse_device_list(const std::string& text) {
  // Compiled once, at the first call. "3 - Speakers [WASAPI] {bits:16,24}{rates:48000}" gives
  // index 3, name "Speakers", backend "wasapi" and, as the last group is optional, an empty mode.
  // The name is matched greedily, so it may contain brackets itself.
  static const std::regex line_re(
      R"(^\s*(\d+) - (.+) \[(WASAPI|WDM-KS)\] \{bits:([^}]*)\}\{rates:([^}]*)\}(?:\{backend:([^}]*)\})?)",
      std::regex::ECMAScript);
  std::vector<DeviceEntry> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    // Other output of the child, such as messages, does not match and is skipped.
    if (!std::regex_search(line, m, line_re, std::regex_constants::match_continuous)) continue;
    DeviceEntry e;
    // At most ten digits reach here; anything beyond 32 bits saturates.
    long long index = std::strtoll(m[1].str().c_str(), nullptr, 10);
    e.index = index > INT32_MAX ? INT32_MAX : static_cast<int32_t>(index);
    e.name = m[2].str();
    e.backend = m[3].str() == "WDM-KS" ? "wdmks" : "wasapi";
    e.bits = clean_bits(m[4].str());
    e.rates = m[5].str();
    e.mode = m[6].matched ? m[6].str() : "";
    out.push_back(std::move(e));
  }
  return out;
}

void scan_devices(const Config& cfg, bool full) {
  std::lock_guard<std::mutex> scan_lock(device_scan_mutex);
  const std::string cache = device_cache_path(cfg);
  std::string output, error;
  const bool ok = run_device_listing(cfg, output, error, full);
  std::vector<DeviceEntry> found = parse_device_list(output);
  if (full) {
    // Only a full scan that succeeded and found something replaces the file, so a failed one
    // leaves the last good listing in place. The raw text is stored and later read by the same
    // parser.
    if (ok && !found.empty()) {
      std::ofstream f(cache, std::ios::binary | std::ios::trunc);
      if (f) f.write(output.data(), static_cast<std::streamsize>(output.size()));
    }
  } else {
    const std::vector<DeviceEntry> cached = parse_device_list(read_whole(cache));
    // Devices are matched by name and backend, not by index, because an index can shift when
    // devices come or go. Only empty fields are filled; what the child has just reported wins.
    for (auto& e : found) {
      for (const auto& c : cached) {
        if (c.name != e.name || c.backend != e.backend) continue;
        if (e.bits.empty()) e.bits = c.bits;
        if (e.rates.empty()) e.rates = c.rates;
        if (e.mode.empty()) e.mode = c.mode;
      }
    }
  }

  std::lock_guard<std::mutex> lock(device_mutex);
  // What the cache could not supply may still be known from the previous scan. Bits and rates are
  // taken over together, so that they describe the same listing.
  for (auto& e : found) {
    if (!e.bits.empty()) continue;
    for (const auto& p : scanned_devices) {
      if (p.name == e.name && p.backend == e.backend && !p.bits.empty()) {
        e.bits = p.bits;
        e.rates = p.rates;
      }
    }
  }
  // A failed scan is published too, and counts as scanned: its error text is shown and the next
  // page request does not start another scan.
  scanned_devices = std::move(found);
  devices_scanned = true;
  device_scan_time = static_cast<int64_t>(std::time(nullptr));
  if (!ok) device_scan_error = error;
  else if (scanned_devices.empty()) device_scan_error = "no output devices found";
  else device_scan_error.clear();
  if (log_enabled()) {
    std::string line = "device scan: " + std::to_string(scanned_devices.size()) + " entries";
    if (!device_scan_error.empty()) line += " (" + device_scan_error + ")";
    log_line(kLogInfo, "setup", line);
  }
}

std::string devices_json() {
  std::lock_guard<std::mutex> lock(device_mutex);
  std::string j = "{\"scanned\":" + std::string(bool_text(devices_scanned));
  j += ",\"scanTime\":" + std::to_string(device_scan_time);
  j += ",\"error\":" + quote_json(device_scan_error);
  j += ",\"devices\":[";
  bool first = true;
  for (const auto& e : scanned_devices) {
    if (!first) j += ',';
    first = false;
    j += "{\"index\":" + std::to_string(e.index) + ",\"name\":" + quote_json(e.name) +
         ",\"backend\":" + quote_json(e.backend) + ",\"bits\":" + quote_json(e.bits) +
         ",\"rates\":" + quote_json(e.rates) + ",\"mode\":" + quote_json(e.mode) + "}";
  }
  j += "]}";
  return j;
}

void serve_devices(const Config& cfg, httplib::Response& res) {
  // The flag is read in a block of its own because scan_devices locks the same mutex, which is not
  // recursive; holding it across the call would deadlock.
  bool scanned;
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    scanned = devices_scanned;
  }
  // Without a cache file a quick scan would have nothing to complete its entries from, so the
  // first scan is then a full one.
  if (!scanned) scan_devices(cfg, !platform::file_exists(device_cache_path(cfg)));
  send_json(res, devices_json(), 200);
}

void rescan_devices(const Config& cfg) { scan_devices(cfg, true); }

std::vector<std::string> scanned_device_names() {
  std::lock_guard<std::mutex> lock(device_mutex);
  std::vector<std::string> names;
  for (const auto& e : scanned_devices)
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  return names;
}

// Clears the memory only; the cache file stays and still affects the next scan.
void reset_device_scan_for_tests() {
  std::lock_guard<std::mutex> lock(device_mutex);
  scanned_devices.clear();
  devices_scanned = false;
  device_scan_time = 0;
  device_scan_error.clear();
}
