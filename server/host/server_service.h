#pragma once
#include <functional>

#include "shared/service/service_host.h"

// The media server as the system service "Vestamar": its stop sequence (the SSDP
// goodbye), its texts, unit and firewall ports, for the shared service helpers
// (servicehost::run_dispatcher, restart_service, install, uninstall, restart_helper).
const servicehost::ProgramService& server_service();

// What the stop sequence runs to say goodbye on the network (the SSDP byebye); the run
// sequence sets it once the SSDP side exists.
void set_server_byebye(std::function<void()> byebye);
