#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/services/service_manager.h"
#include "platform/services/service_notify.h"
#include "shared/service/service_host.h"  // running_as_service, report_service_running, ...

// Running as the system service "Quenrick": hosting, the stop sequence, the restart
// through a helper, and the install, removal and restart-helper roles.
inline constexpr const char* kRendererServiceName = "Quenrick";
inline constexpr const char* kRendererServiceDisplayName = "Orvane Lumetra Network Renderer";

// The renderer's service as the shared service helpers take it (servicehost::run_dispatcher,
// install, uninstall, restart_helper).
const servicehost::ProgramService& renderer_service();
uint32_t renderer_service_ctrl_handler(uint32_t control);
// Both end the process.
[[noreturn]] void renderer_service_stop();
[[noreturn]] void renderer_restart_service();

// The unit the install writes.
platform::ServiceUnit renderer_service_unit();
