#include "renderer/setup/update_control.h"

#include <httplib.h>

#include <mutex>

#include "renderer/host/config.h"
#include "shared/ini/ini_lock.h"
#include "shared/log/process_log.h"
#include "shared/service/service_host.h"
#include "shared/setup/setup_http.h"

namespace {

constexpr const char* kOwnVersion = "0.5.9";

std::mutex update_mutex;
std::string update_ini_path;
bool update_busy = false;
std::string update_message;
bool update_hidden = false;
bool auto_install_pending = false;
UpdateControlHooks hooks;

bool is_service() { return hooks.running_as_service ? hooks.running_as_service() : running_as_service(); }

std::string path_word(const httplib::Request& req) {
  if (!req.matches.empty() && req.matches.size() > 1) return req.matches[1].str();
  auto slash = req.path.rfind('/');
  return slash == std::string::npos ? req.path : req.path.substr(slash + 1);
}

}  // namespace

void set_update_control_hooks(const UpdateControlHooks& h) { hooks = h; }

void update_module_start(const std::string& ini_path) {
  std::lock_guard<std::mutex> lock(update_mutex);
  update_ini_path = ini_path;
}

void update_on_play_state(int32_t) {}

std::string read_update_mode() { return reload_config(update_ini_path).updateMode; }

bool update_refresh(std::string& reply) {
  reply = "no update available";
  return false;
}

bool update_install_now(std::string& reply) {
  reply = "no update available";
  return false;
}

void update_later() {
  std::lock_guard<std::mutex> lock(update_mutex);
  update_hidden = true;
}

bool set_update_mode(const std::string& mode, std::string& reply) {
  if (mode != "ask" && mode != "fixes" && mode != "all") {
    reply = "unknown setting";
    return false;
  }
  {
    // A settings save rewrites the same file: never between this read and write.
    std::lock_guard<std::mutex> ini_lock(ini_file_mutex());
    Config cfg = reload_config(update_ini_path);
    cfg.updateMode = mode;
    if (!write_ini(cfg, update_ini_path)) {
      reply = "could not write " + update_ini_path;
      return false;
    }
  }
  if (log_enabled()) log_line(kLogInfo, "update", "updates: " + mode);
  reply = "saved";
  return true;
}

std::string version_major_minor(const std::string& version) {
  auto first = version.find('.');
  if (first == std::string::npos) return version;
  auto second = version.find('.', first + 1);
  if (second == std::string::npos) return version;
  return version.substr(0, second);
}

bool same_minor_version(const std::string& a, const std::string& b) {
  return version_major_minor(a) == version_major_minor(b);
}

std::string update_status_json() {
  std::string mode = read_update_mode();
  std::lock_guard<std::mutex> lock(update_mutex);
  std::string out = "{\"orvane\":{\"product\":\"renderer\",\"version\":\"";
  out += kOwnVersion;
  out += "\",\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\",\"notes\":\"\","
         "\"notes_url\":\"\",\"changed\":[]}}";
  out += ",\"updateMode\":" + json_escape(mode);
  out += ",\"busy\":" + std::string(bool_text(update_busy));
  out += ",\"message\":" + json_escape(update_message);
  out += ",\"autoPending\":" + std::string(bool_text(auto_install_pending));
  out += ",\"service\":" + std::string(bool_text(is_service()));
  out += "}";
  return out;
}

void serve_update_status(const httplib::Request&, httplib::Response& res) {
  send_json(res, update_status_json(), 200);
}

void update_action(const httplib::Request& req, httplib::Response& res) {
  if (!setup_request_allowed(req)) {
    send_json(res, "{\"ok\":false,\"message\":\"forbidden\"}", 403);
    return;
  }
  std::string action = path_word(req);
  bool ok = true;
  std::string message;
  if (action == "refresh") ok = update_refresh(message);
  else if (action == "install") ok = update_install_now(message);
  else if (action == "later") {
    update_later();
    message = "hidden until the next check";
  } else if (action == "mode") ok = set_update_mode(form_value(req, "mode"), message);
  else {
    ok = false;
    message = "unknown action";
  }
  if (log_enabled())
    log_line(kLogInfo, "setup", action + " from " + req.remote_addr + ": " + message);
  send_json(res, std::string("{\"ok\":") + bool_text(ok) + ",\"message\":" + quote_json(message) + "}", 200);
}
