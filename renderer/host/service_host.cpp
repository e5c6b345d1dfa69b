#include "renderer/host/service_host.h"

#include <atomic>
#include <cstdio>

// Service hosting arrives with the service layer; until then the process is never a
// service and the service roles say so instead of claiming success.
namespace {
std::atomic<bool> g_as_service{false};

int not_available(const char* what) {
  std::fprintf(stderr, "%s: service support is not available in this build.\n", what);
  return 1;
}
}  // namespace

bool run_service_dispatcher(ServiceRunFunction) { return false; }
bool running_as_service() { return g_as_service.load(); }
void report_service_running() {}
int renderer_install_service() { return not_available("--install-service"); }
int uninstall_service() { return not_available("--uninstall-service"); }
int restart_service_helper(int) { return not_available("--restart-service-after"); }
