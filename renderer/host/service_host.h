#pragma once
#include <functional>

// Running as a system service, and the service's install, removal and restart roles.
using ServiceRunFunction = std::function<int()>;

bool run_service_dispatcher(ServiceRunFunction run);
bool running_as_service();
void report_service_running();
int renderer_install_service();
int uninstall_service();
int restart_service_helper(int pid);
