/*
 * Shows the settings file to the setup page and takes posted changes back into it. A save loads
 * the file, lays the form over a copy and writes that copy only when no field was refused. If a
 * setting that needs a restart changed, it answers with the new address and starts the restart;
 * otherwise the changes are switched on in the running server. Those switches are compared with
 * the running state and not with the file, so a value that was in the file but not yet live is
 * applied as well.
 */
#include "server/setup/setup_settings.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/fs/files.h"
#include "platform/net/udp_multicast.h"
#include "platform/thread/thread_priority.h"
#include "platform/volumes/volumes.h"
#include "server/library/library_scanner.h"
#include "server/library/tags_from_names.h"
#include "server/setup/setup_actions.h"
#include "server/setup/setup_site.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/descriptions.h"
#include "shared/ini/ini_lock.h"
#include "shared/ini/ini_text.h"
#include "shared/service/service_host.h"
#include "shared/setup/setup_http.h"
#include "shared/text/utf8.h"

namespace {

constexpr const char* kPortError = "use a port from 1024 to 65535";

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// atol's reading of a value: leading blanks, a sign and digits; saturates instead of
// overflowing.
long leading_number(const std::string& text) {
  errno = 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

// An absent field leaves value as it was, so a form may post just some of the settings. A present
// one is true for exactly "1"; other text, the empty one included, means false.
bool flag_field(const httplib::Request& req, const char* name, bool& value) {
  if (!has_param(req, name)) return false;
  value = form_value(req, name) == "1";
  return true;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Tells control points to browse again, at a lower priority than the requests.
void settings_apply_thread() {
  // Detached, so the request does not wait for the announcement. Callers set the new switch first,
  // because control points may browse as soon as they are told.
  std::thread([] {
    platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
    library::announce_library_change();
  }).detach();
}

std::string restart_url_json(const std::string& url) { return "{\"ok\":true,\"restartUrl\":" + quote_json(url) + "}"; }

}  // namespace

// A refused port keeps its old value. Text without digits reads as 0 and falls outside the range,
// while 8200abc reads as 8200 and is taken. The range is checked on the long, before the cast, so
// a huge number cannot wrap into a valid port.
void parse_port_setting(const httplib::Request& req, const std::string& name, int32_t& port, SettingsErrors& errors) {
  if (!has_param(req, name)) return;
  long value = leading_number(form_value(req, name));
  if (value < 1024 || value > 65535)
    errors[name] = kPortError;
  else
    port = static_cast<int32_t>(value);
}

// Returns the accepted folders even when other lines are refused, so the caller must look at
// refused as well. With the lines /music, /music and music, where /music is a local directory, the
// result holds /music once and refused is "music (not a local path)".
std::vector<std::string> parse_folder_lines(const std::string& value, std::string& refused) {
  std::vector<std::string> folders;
  std::vector<std::string> refusals;
  size_t start = 0;
  // The <= also handles the text after the last newline, which may be empty. An empty value gives
  // one empty line, which is skipped, and start then passes the size and ends the loop.
  while (start <= value.size()) {
    size_t end = value.find('\n', start);
    if (end == std::string::npos) end = value.size();
    std::string line = trim_whitespace(value.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // A local folder is an absolute path without control bytes, on a disk of this
    // machine; the scanner and the settings file get nothing else.
    if (line[0] != '/' || has_control_byte(line)) {
      refusals.push_back(line + " (not a local path)");
    } else if (!platform::is_directory(line)) {
      refusals.push_back(line + " (not found)");
    } else if (platform::on_network_filesystem(line)) {
      refusals.push_back(line + " (not a local path)");
    } else if (std::find(folders.begin(), folders.end(), line) == folders.end()) {
      // A repeated folder is dropped without a message, and the first one keeps its place.
      folders.push_back(line);
    }
  }
  refused = join(refusals, ", ");
  return folders;
}

// Changes s field by field as it goes, so after an error s mixes old and new values; use it only
// when errors is empty.
void validate_server_settings(const httplib::Request& req, ServerConfig& s, SettingsErrors& errors) {
  if (has_param(req, "friendlyName")) s.friendlyName = ini_single_line(trim_whitespace(form_value(req, "friendlyName")));
  if (has_param(req, "bindIp")) {
    std::string ip = trim_whitespace(form_value(req, "bindIp"));
    // Empty is accepted and means no fixed address; a save then builds its restart link from the
    // address the request came in on.
    if (ip.empty() || platform::is_ipv4_text(ip))
      s.bindIp = ip;
    else
      errors["bindIp"] = "not an IPv4 address";
  }
  parse_port_setting(req, "httpPort", s.httpPort, errors);
  parse_port_setting(req, "eventPort", s.eventPort, errors);
  // Compares the ports as they stand after parsing, posted or not: with 8200 as the event port in
  // the file, posting just httpPort=8200 is refused. This message replaces a range message for the
  // same field.
  if (s.eventPort == s.httpPort) errors["eventPort"] = "must differ from the HTTP port";
  if (has_param(req, "folders")) {
    std::string refused;
    s.folders = parse_folder_lines(form_value(req, "folders"), refused);
    if (!refused.empty()) errors["folders"] = refused;
  }
  flag_field(req, "localFiles", s.localFiles);
  flag_field(req, "tagViews", s.tagViews);
  flag_field(req, "tagsFromNames", s.tagsFromNames);
  flag_field(req, "pinCores", s.pinCores);
  if (has_param(req, "tagsOn")) {
    s.tagsOn.clear();
    // The added comma ends the last key too: "a,b" becomes "a,b," and the loop needs no extra step
    // for the remainder. A key the table does not know is dropped without an error, and a repeated
    // one is kept once.
    const std::string value = form_value(req, "tagsOn") + ",";
    size_t start = 0;
    for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
      std::string key = trim_whitespace(value.substr(start, comma - start));
      const auto& table = optional_tag_table();
      bool known = std::any_of(table.begin(), table.end(), [&](const OptionalTag& t) { return key == t.key; });
      if (known && std::find(s.tagsOn.begin(), s.tagsOn.end(), key) == s.tagsOn.end()) s.tagsOn.push_back(key);
    }
  }
  if (has_param(req, "logToFile")) {
    if (form_value(req, "logToFile") == "1") {
      // A path that is already set stays, so posting the switch as on again does not replace a
      // custom log file with the default.
      if (s.logFile.empty()) s.logFile = server_default_log_path();
    } else {
      s.logFile.clear();
    }
  }
  if (has_param(req, "logLevel")) {
    long level = leading_number(form_value(req, "logLevel"));
    if (level < 0 || level > 2)
      errors["logLevel"] = "0, 1 or 2";
    else
      s.logLevel = static_cast<int32_t>(level);
  }
}

// Gives the objects joined by commas without the brackets, which server_settings_json adds.
std::string optional_tags_json() {
  std::string out;
  bool first = true;
  for (const OptionalTag& t : optional_tag_table()) {
    if (!first) out += ',';
    first = false;
    out += "{\"key\":" + quote_json(t.key) + ",\"label\":" + quote_json(t.label) + ",\"help\":" + quote_json(t.element) +
           "}";
  }
  return out;
}

std::string server_settings_json(const ServerConfig& file, const ServerConfig& running) {
  std::string j = "{";
  j += "\"version\":" + quote_json(kServerVersion);
  // The name the server runs under now, while friendlyName below is the one in the file; the two
  // can differ until a saved name takes effect.
  j += ",\"name\":" + quote_json(running.friendlyName);
  j += ",\"friendlyName\":" + quote_json(file.friendlyName);
  j += ",\"defaultName\":" + quote_json(default_friendly_name());
  j += ",\"httpPort\":" + std::to_string(file.httpPort);
  j += ",\"eventPort\":" + std::to_string(file.eventPort);
  j += ",\"bindIp\":" + quote_json(file.bindIp);
  j += ",\"folders\":" + json_string_array(file.folders);
  j += std::string(",\"localFiles\":") + bool_text(file.localFiles);
  j += std::string(",\"tagViews\":") + bool_text(file.tagViews);
  j += ",\"tagsOn\":" + json_string_array(file.tagsOn);
  j += std::string(",\"tagsFromNames\":") + bool_text(file.tagsFromNames);
  j += std::string(",\"pinCores\":") + bool_text(file.pinCores);
  j += ",\"optionalTags\":[" + optional_tags_json() + "]";
  j += ",\"logFile\":" + quote_json(file.logFile);
  j += ",\"defaultLog\":" + quote_json(server_default_log_path());
  j += std::string(",\"logToFile\":") + bool_text(!file.logFile.empty());
  j += ",\"logLevel\":" + std::to_string(file.logLevel);
  j += ",\"udn\":" + quote_json(running.udn);
  j += ",\"configPath\":" + quote_json(running.iniPath);
  j += std::string(",\"service\":") + bool_text(running_as_service());
  return j + "}";
}

void api_settings(const httplib::Request&, httplib::Response& res, const ServerConfig& running) {
  ServerConfig file;
  {
    // Held for the read alone, so that a save cannot rewrite the file in the middle of it; the
    // JSON is built after the release.
    std::lock_guard<std::mutex> lock(ini_file_mutex());
    file = reload_server_settings(running.iniPath);
  }
  send_json(res, server_settings_json(file, running), 200);
}

void api_settings_save(const httplib::Request& req, httplib::Response& res, const ServerConfig& running) {
  if (!setup_guard(req, res)) return;
  const std::string client = setup_client_address(req);
  ServerConfig file, next;
  {
    // One lock from load to write: otherwise two saves at once could start from the same file, and
    // the later write would undo the earlier one's changes. The early returns inside release it.
    std::lock_guard<std::mutex> lock(ini_file_mutex());
    file = reload_server_settings(running.iniPath);
    next = file;
    SettingsErrors errors;
    validate_server_settings(req, next, errors);
    if (!errors.empty()) {
      std::string body = "{\"ok\":false,\"errors\":{";
      bool first = true;
      for (const auto& [field, message] : errors) {
        body += (first ? "" : ",") + quote_json(field) + ":" + quote_json(message);
        first = false;
      }
      send_json(res, body + "}}", 400);
      return;
    }
    // A file without an identity is given the running one, so the saved file names the same
    // device.
    if (next.udn.empty()) next.udn = running.udn;
    if (!write_server_ini(next, running.iniPath)) {
      send_json(res, "{\"ok\":false,\"error\":" + quote_json("could not write " + running.iniPath) + "}", 500);
      return;
    }
  }
  setup_log_info("settings saved from " + client);
  if (next.localFiles != local_files_on())
    setup_log_info(std::string("local playback (file://) switched ") + on_off(next.localFiles) + " from " + client +
                   (next.localFiles ? ": tracks will be offered as file:/// paths"
                                    : ": tracks will be offered as http:// links"));

  const std::vector<std::string> running_folders = library_folders_copy();
  if (!server_restart_settings_equal(file, next)) {
    // A fixed bind address is where the server will listen after the restart; without one, the
    // address this client has just reached is the best guess.
    const std::string host = !next.bindIp.empty() ? next.bindIp : req.local_addr;
    send_json(res, restart_url_json("http://" + host + ":" + std::to_string(next.httpPort) + "/setup"), 200);
    // The answer is filled in first because httplib sends it after the handler returns, so the
    // restart has to run on a thread of its own. The live switches below are skipped on this path.
    start_server_restart();
    return;
  }

  // Vectors compare in order, so merely rearranging the folders asks for a rescan too.
  bool rescan = running_folders != next.folders;
  if (next.tagsFromNames != library::tags_from_names_enabled()) {
    // Switched before the rescan is requested, so the scan works under the new rule. The rescan is
    // needed even with unchanged folders, as the present tracks were read under the old one.
    library::set_tags_from_names(next.tagsFromNames);
    setup_log_info(std::string("tags from folder and file names switched ") + on_off(next.tagsFromNames) + " from " +
                   client);
    rescan = true;
  }
  if (rescan) {
    set_library_folders(next.folders);
    library::request_library_rescan(next.folders, false);
  }
  if (next.localFiles != local_files_on()) {
    set_local_files(next.localFiles);
    setup_log_info(std::string("local playback (file://) is now ") + on_off(next.localFiles) +
                   " - control points are told to browse again");
    settings_apply_thread();
  }
  if (next.tagViews != tag_views_on()) {
    set_tag_views(next.tagViews);
    setup_log_info(std::string("top level: ") + (next.tagViews ? "Folders and the tag views" : "Folders only"));
    settings_apply_thread();
  }
  // A std::set is walked in sorted order, so sorting the saved keys makes the comparison ignore
  // their order: b,a against a live a,b changes nothing.
  std::vector<std::string> sorted = next.tagsOn;
  std::sort(sorted.begin(), sorted.end());
  const std::set<std::string> live = optional_tags_copy();
  if (std::vector<std::string>(live.begin(), live.end()) != sorted) {
    set_optional_tags(next.tagsOn);
    setup_log_info("optional tags sent: " + (sorted.empty() ? std::string("none") : join(sorted, ", ")) +
                   " - control points are told the library changed (re-sync JPLAY to pick it up)");
    settings_apply_thread();
  }
  send_json(res, std::string("{\"ok\":true,\"rescan\":") + bool_text(rescan) + "}", 200);
}
