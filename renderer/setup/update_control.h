#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "shared/update/update_control_core.h"  // version_major_minor, same_minor_version

namespace httplib {
struct Request;
struct Response;
}

// The renderer's update control: when to look for an update of the suite, when to install
// it, and the state the setup page shows. Checks and the idle watch run on detached threads
// of their own; the routes below run on HTTP workers.

// Once, after the audio engine started: fills the identity and starts the start-up check.
void update_module_start(const std::string& ini_path);
// After each transport change (0 stopped, 1 buffering, 2 playing, 3 paused).
void update_on_play_state(int32_t state);

// GET /renderer/api/updates: the status object.
void serve_update_status(const httplib::Request& req, httplib::Response& res);
// POST /renderer/api/updates/<action> (refresh, install, later, mode): the action is the
// path word the route captured (else the last word of the path); always 200 with
// {"ok":..,"message":..} once the guard passed.
void update_action(const httplib::Request& req, httplib::Response& res);

// The object serve_update_status sends.
std::string update_status_json();

// The pieces behind the routes.
bool update_refresh(std::string& reply);
bool update_install_now(std::string& reply);
void update_later();
bool set_update_mode(const std::string& mode, std::string& reply);
std::string read_update_mode();

// What the control asks of the rest of the renderer, replaceable by tests before
// update_module_start. Unset members keep the real calls.
struct UpdateControlHooks {
  std::function<int32_t()> engine_state;    // the engine's transport state
  std::function<bool()> running_as_service;
  std::function<uint64_t()> now_ms;         // the clock of the idle watch
};
void set_update_control_hooks(const UpdateControlHooks& hooks);
// The control itself (tests wait on its threads).
UpdateControl& renderer_update_control();
