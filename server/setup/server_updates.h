#pragma once
#include <functional>
#include <string>

#include "shared/update/update_control_core.h"

namespace httplib {
struct Request;
struct Response;
}

// The media server's update control: the renderer's control without its idle logic. An
// automatic install happens only during the start-up check of the service.

// Once, by the run sequence: fills the identity and starts the start-up check.
void server_update_module_start(const std::string& ini_path);

// GET /api/updates: the status object.
void server_serve_update_status(const httplib::Request& req, httplib::Response& res);
// POST /api/updates/<action> (refresh, install, later, mode): the action is the path word the
// route captured (else the last word of the path); 403 without the setup guard, else always
// 200 with {"ok":..,"message":..}.
void server_update_action(const httplib::Request& req, httplib::Response& res);

// The object server_serve_update_status sends.
std::string server_update_status_json();

// The pieces behind the routes.
bool server_update_refresh(std::string& reply);
bool server_update_install_now(std::string& reply);
void server_update_later();
bool server_set_update_mode(const std::string& mode, std::string& reply);
std::string server_read_update_mode();

// What the control asks of the rest of the server, replaceable by tests before the module
// starts. Unset members keep the real calls.
struct ServerUpdateHooks {
  std::function<bool()> running_as_service;
};
void set_server_update_hooks(const ServerUpdateHooks& hooks);
// The control itself (tests wait on its threads).
UpdateControl& server_update_control();
