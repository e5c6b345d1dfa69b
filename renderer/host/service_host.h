#pragma once
#include "shared/service/service_host.h"

// The renderer as the system service "Quenrick": its stop sequence (engine, GENA
// subscriptions, SSDP), its texts, unit and firewall ports, for the shared service helpers
// (servicehost::run_dispatcher, restart_service, install, uninstall, restart_helper).
const servicehost::ProgramService& renderer_service();
