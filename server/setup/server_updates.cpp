/*
 * Ties the server's settings file and service state to one UpdateControl object, to which the
 * route handlers and the other functions pass their calls. server_update_module_start fills in the
 * configuration and starts the control; hooks must be set before it, as it copies them at that
 * moment. The update mode is not kept here but read from the ini file and written back to it.
 */
#include "server/setup/server_updates.h"

#include <mutex>

#include "server/base/server_config.h"
#include "server/base/server_log.h"
#include "server/upnp/descriptions.h"
#include "shared/ini/ini_lock.h"
#include "shared/service/service_host.h"

namespace {

ServerUpdateHooks hooks;
std::string update_ini_path;

}  // namespace

UpdateControl& server_update_control() {
  // Built on the first call; C++ makes sure this happens once even when several threads call
  // together.
  static UpdateControl control("{\"ok\":false,\"error\":\"forbidden\"}", "updates: ");
  return control;
}

void set_server_update_hooks(const ServerUpdateHooks& h) { hooks = h; }

std::string server_read_update_mode() { return reload_server_settings(update_ini_path).updateMode; }

void server_update_module_start(const std::string& ini_path) {
  // Set before the control starts, because server_read_update_mode takes the path from here.
  update_ini_path = ini_path;
  UpdateControlConfig config;
  config.product = "server";
  config.version = kServerVersion;
  config.program_name = "server";
  config.read_mode = server_read_update_mode;
  config.write_mode = [ini_path](const std::string& mode) {
    // The lock covers both the read and the write, so a change saved by another holder of the
    // mutex is not overwritten with old values.
    std::lock_guard<std::mutex> ini_lock(ini_file_mutex());
    ServerConfig cfg = reload_server_settings(ini_path);
    cfg.updateMode = mode;
    return write_server_ini(cfg, ini_path);
  };
  config.running_as_service = hooks.running_as_service ? hooks.running_as_service : [] { return running_as_service(); };
  config.info_lines_on = log_info_on;
  server_update_control().start(std::move(config), ini_path);
}

std::string server_update_status_json() { return server_update_control().status_json(); }
void server_serve_update_status(const httplib::Request& req, httplib::Response& res) {
  server_update_control().serve_status(req, res);
}
void server_update_action(const httplib::Request& req, httplib::Response& res) {
  server_update_control().action(req, res);
}
bool server_update_refresh(std::string& reply) { return server_update_control().refresh(reply); }
bool server_update_install_now(std::string& reply) { return server_update_control().install_now(reply); }
void server_update_later() { server_update_control().later(); }
bool server_set_update_mode(const std::string& mode, std::string& reply) {
  return server_update_control().set_mode(mode, reply);
}
