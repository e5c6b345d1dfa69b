#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"
#include "shared/service/service_host.h"  // running_as_service, report_service_running, ...

// Running as the system service "Quenrick": hosting, the stop sequence, the restart
// through a helper, and the install, removal and restart-helper roles.
using ServiceRunFunction = std::function<int()>;

inline constexpr const char* kRendererServiceName = "Quenrick";
inline constexpr const char* kRendererServiceDisplayName = "Orvane Lumetra Network Renderer";

bool run_service_dispatcher(ServiceRunFunction run);
uint32_t renderer_service_ctrl_handler(uint32_t control);
// Both end the process.
[[noreturn]] void renderer_service_stop();
[[noreturn]] void renderer_restart_service();
int renderer_install_service();
int uninstall_service();
int restart_service_helper(int pid);

// The unit the install writes.
platform::ServiceUnit renderer_service_unit();
