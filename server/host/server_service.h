#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"
#include "shared/service/service_host.h"  // running_as_service, report_service_running, ...

// Running as the system service "Vestamar": hosting, the stop sequence, the restart
// through a helper, and the install, removal and restart-helper roles.
inline constexpr const char* kServerServiceName = "Vestamar";
inline constexpr const char* kServerServiceDisplayName = "Orvane Lumetra Media Server";

// The server's service as the shared service helpers take it (servicehost::run_dispatcher,
// install, uninstall, restart_helper).
const servicehost::ProgramService& server_service();
uint32_t server_service_ctrl_handler(uint32_t control);
// Both end the process.
[[noreturn]] void server_service_stop();
[[noreturn]] void server_restart_service();

// What the stop sequence runs to say goodbye on the network (the SSDP byebye); the run
// sequence sets it once the SSDP side exists.
void set_server_byebye(std::function<void()> byebye);

platform::ServiceUnit server_service_unit();

// The inbound rule "Vestamar": the HTTP and event ports and SSDP, local subnets only.
bool add_firewall_rule();
void delete_firewall_rule();
