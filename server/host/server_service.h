#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"
#include "shared/service/service_host.h"  // running_as_service, report_service_running, ...

// Running as the system service "Vestamar": hosting, the stop sequence, the restart
// through a helper, and the install, removal and restart-helper roles.
using ServiceRunFunction = std::function<int()>;

inline constexpr const char* kServerServiceName = "Vestamar";
inline constexpr const char* kServerServiceDisplayName = "Orvane Lumetra Media Server";

bool run_service_dispatcher(ServiceRunFunction run);
uint32_t server_service_ctrl_handler(uint32_t control);
// Both end the process.
[[noreturn]] void server_service_stop();
[[noreturn]] void server_restart_service();
int server_install_service();
int uninstall_service();
int restart_service_helper(int pid);

// What the stop sequence runs to say goodbye on the network (the SSDP byebye); the run
// sequence sets it once the SSDP side exists.
void set_server_byebye(std::function<void()> byebye);

platform::ServiceUnit server_service_unit();

// The inbound rule "Vestamar": the HTTP and event ports and SSDP, local subnets only.
bool add_firewall_rule();
void delete_firewall_rule();
