/*
 * Serves the state of the library and its scan as JSON. A request takes the library status, then
 * the subscriber count, and hands both with the process's id to a formatter that works from its
 * arguments alone. The two are read one after the other, so they can belong to slightly different
 * moments.
 */
#include "server/setup/setup_status.h"

#include <httplib.h>

#include <cstdio>

#include "platform/process/process_wait.h"
#include "platform/time/clock.h"
#include "server/setup/setup_site.h"
#include "server/upnp/cds_gena.h"
#include "shared/setup/setup_http.h"

namespace {

// Writes six decimals, so 1.5 becomes 1.500000; the buffer cuts anything longer than 63
// characters.
std::string fixed6(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", value);
  return buf;
}

}  // namespace

// Built once and kept for the life of the process, so a client that sees another value is talking
// to a new run. Process 412 with a boot time of 90000 gives 412-90000.
const std::string& instance_id() {
  static const std::string id =
      std::to_string(platform::current_process_id()) + "-" + std::to_string(platform::boot_time_ms());
  return id;
}

std::string status_json_of(const library::LibraryStatus& s, uint64_t subscribers, const std::string& instance) {
  std::string j = "{\"instance\":" + quote_json(instance);
  j += std::string(",\"scanning\":") + bool_text(s.scanning);
  j += std::string(",\"full\":") + bool_text(s.full);
  // Goes out as 0 when no scan runs, whatever the record still holds.
  j += ",\"scanSec\":" + fixed6(s.scanning ? s.scanSec : 0);
  j += std::string(",\"lastScanFull\":") + bool_text(s.lastScanFull);
  j += ",\"filesSeen\":" + std::to_string(s.filesSeen);
  j += ",\"tracks\":" + std::to_string(s.tracks);
  j += ",\"folders\":" + std::to_string(s.folders);
  j += ",\"albums\":" + std::to_string(s.albums);
  j += ",\"artists\":" + std::to_string(s.artists);
  j += ",\"tagged\":" + std::to_string(s.tagged);
  j += ",\"embeddedArt\":" + std::to_string(s.embeddedArt);
  j += ",\"lastScanRead\":" + std::to_string(s.lastScanRead);
  j += std::string(",\"fromCache\":") + bool_text(s.fromCache);
  j += ",\"lastScan\":" + quote_json(s.lastScan);
  j += ",\"lastScanSec\":" + fixed6(s.lastScanSec);
  j += ",\"updateId\":" + std::to_string(s.updateId);
  j += ",\"subscribers\":" + std::to_string(subscribers);
  j += ",\"problems\":" + json_string_array(s.problems);
  return j + "}";
}

std::string server_status_json() {
  library::LibraryStatus s = library::library_status();
  uint64_t subscribers = gena_subscriber_count();
  return status_json_of(s, subscribers, instance_id());
}

void api_status(const httplib::Request&, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  send_json(res, server_status_json(), 200);
}
