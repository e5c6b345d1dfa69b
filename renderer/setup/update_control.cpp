/*
 * Hands the renderer's identity, settings access and engine state to one process-wide
 * UpdateControl and forwards the setup page's update calls to it. update_module_start has to run
 * first: it stores the ini path that read_update_mode relies on, fills the config and starts the
 * control. The mode itself lives in the ini file, so reads and writes of it go through
 * reload_config and write_ini.
 */
#include "renderer/setup/update_control.h"

#include <mutex>

#include "renderer/engine/engine_client.h"
#include "renderer/base/config.h"
#include "renderer/setup/setup_links.h"
#include "shared/ini/ini_lock.h"
#include "shared/service/service_host.h"

namespace {

UpdateControlHooks hooks;
std::string update_ini_path;

}  // namespace

UpdateControl& renderer_update_control() {
  static UpdateControl control("{\"ok\":false,\"message\":\"forbidden\"}", "");
  return control;
}

void set_update_control_hooks(const UpdateControlHooks& h) { hooks = h; }

std::string read_update_mode() { return reload_config(update_ini_path).updateMode; }

void update_module_start(const std::string& ini_path) {
  // Set before start is called, because config.read_mode takes no argument and finds the file
  // through this variable.
  update_ini_path = ini_path;
  UpdateControlConfig config;
  config.product = "renderer";
  config.version = kRendererVersion;
  config.program_name = "renderer";
  config.idle_watch = true;
  config.read_mode = read_update_mode;
  config.write_mode = [ini_path](const std::string& mode) {
    // A settings save rewrites the same file: never between this read and write.
    std::lock_guard<std::mutex> ini_lock(ini_file_mutex());
    // Reads the whole file again so that only updateMode changes and settings saved since start-up
    // are kept.
    Config cfg = reload_config(ini_path);
    cfg.updateMode = mode;
    return write_ini(cfg, ini_path);
  };
  // The hook is copied here, so one set after update_module_start has no effect; an empty one
  // falls back to the real call.
  config.running_as_service = hooks.running_as_service ? hooks.running_as_service : [] { return running_as_service(); };
  config.engine_state = hooks.engine_state ? hooks.engine_state : [] {
    EngineStatus status;
    engine_status(status);
    return status.state;
  };
  config.now_ms = hooks.now_ms;
  renderer_update_control().start(std::move(config), ini_path);
}

void update_on_play_state(int32_t state) { renderer_update_control().on_play_state(state); }
std::string update_status_json() { return renderer_update_control().status_json(); }
void serve_update_status(const httplib::Request& req, httplib::Response& res) {
  renderer_update_control().serve_status(req, res);
}
void update_action(const httplib::Request& req, httplib::Response& res) { renderer_update_control().action(req, res); }
bool update_refresh(std::string& reply) { return renderer_update_control().refresh(reply); }
bool update_install_now(std::string& reply) { return renderer_update_control().install_now(reply); }
void update_later() { renderer_update_control().later(); }
bool set_update_mode(const std::string& mode, std::string& reply) {
  return renderer_update_control().set_mode(mode, reply);
}
