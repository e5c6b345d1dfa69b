/*
 * Answers the setup site's update requests: a status as JSON, and actions named by the last part
 * of the path. Refreshing and installing both report that no update is available, so the one
 * lasting effect is the update mode, which is written to the settings file and read back from
 * there for each status. The module start has to hand over that file's path before the mode is
 * read or set.
 */
#include "server/host/server_updates.h"

#include <httplib.h>

#include <mutex>

#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "shared/log/process_log.h"
#include "shared/service/service_host.h"
#include "shared/setup/setup_http.h"

namespace {

constexpr const char* kOwnVersion = "0.3.5";

std::mutex update_mutex;
std::string update_ini_path;
bool update_busy = false;
std::string update_message;
bool update_hidden = false;
ServerUpdateHooks hooks;

// A hook, when set, replaces the real answer about the service role.
bool is_service() { return hooks.running_as_service ? hooks.running_as_service() : running_as_service(); }

// Prefers the route's first capture group; without one, it takes what follows the last slash, so
// "/a/b/later" gives "later". A path with no slash comes back whole.
std::string path_word(const httplib::Request& req) {
  if (req.matches.size() > 1) return req.matches[1].str();
  auto slash = req.path.rfind('/');
  return slash == std::string::npos ? req.path : req.path.substr(slash + 1);
}

}  // namespace

void set_server_update_hooks(const ServerUpdateHooks& h) { hooks = h; }

void server_update_module_start(const std::string& ini_path) {
  std::lock_guard<std::mutex> lock(update_mutex);
  update_ini_path = ini_path;
}

std::string server_read_update_mode() { return reload_server_settings(update_ini_path).updateMode; }

bool server_update_refresh(std::string& reply) {
  reply = "no update available";
  return false;
}

bool server_update_install_now(std::string& reply) {
  reply = "no update available";
  return false;
}

void server_update_later() {
  std::lock_guard<std::mutex> lock(update_mutex);
  update_hidden = true;
}

bool server_set_update_mode(const std::string& mode, std::string& reply) {
  if (mode != "ask" && mode != "fixes" && mode != "all") {
    reply = "unknown setting";
    return false;
  }
  // The whole record is read afresh and written back with one field changed, so the other settings
  // keep what the file holds now rather than what the server started with.
  ServerConfig cfg = reload_server_settings(update_ini_path);
  cfg.updateMode = mode;
  if (!write_server_ini(cfg, update_ini_path)) {
    reply = "could not write " + update_ini_path;
    return false;
  }
  if (log_enabled() && log_info_on()) log_line(kLogInfo, "update", "updates: " + mode);
  reply = "saved";
  return true;
}

std::string server_update_status_json() {
  // The mode comes from a file read, done before the lock is taken so that the disk does not hold
  // up other users of the mutex.
  std::string mode = server_read_update_mode();
  std::lock_guard<std::mutex> lock(update_mutex);
  std::string out = "{\"orvane\":{\"product\":\"server\",\"version\":\"";
  out += kOwnVersion;
  out += "\",\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\",\"notes\":\"\","
         "\"notes_url\":\"\",\"changed\":[]}}";
  out += ",\"updateMode\":" + json_escape(mode);
  out += ",\"busy\":" + std::string(bool_text(update_busy));
  out += ",\"message\":" + json_escape(update_message);
  out += ",\"service\":" + std::string(bool_text(is_service()));
  out += "}";
  return out;
}

void server_serve_update_status(const httplib::Request&, httplib::Response& res) {
  send_json(res, server_update_status_json(), 200);
}

void server_update_action(const httplib::Request& req, httplib::Response& res) {
  // Checked before the action is looked at, so a refused request changes nothing and gets a 403.
  if (!setup_request_allowed(req)) {
    send_json(res, "{\"ok\":false,\"error\":\"forbidden\"}", 403);
    return;
  }
  std::string action = path_word(req);
  bool ok = true;
  std::string message;
  if (action == "refresh") ok = server_update_refresh(message);
  else if (action == "install") ok = server_update_install_now(message);
  else if (action == "later") {
    server_update_later();
    message = "hidden until the next check";
  } else if (action == "mode") ok = server_set_update_mode(form_value(req, "mode"), message);
  else {
    ok = false;
    message = "unknown action";
  }
  if (log_enabled() && log_info_on())
    log_line(kLogInfo, "setup", "updates: " + action + " from " + req.remote_addr + ": " + message);
  // A failed or unknown action is still answered with status 200; the page has to look at "ok" and
  // "message" to tell.
  send_json(res, std::string("{\"ok\":") + bool_text(ok) + ",\"message\":" + quote_json(message) + "}", 200);
}
