#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Running under the service manager: detection, status reports on its notify socket,
// and control requests (the manager's SIGTERM) delivered to a handler.
namespace platform {

// Set by the unit file to the service's name.
inline constexpr const char* kServiceNameVariable = "ORVANE_SERVICE_NAME";

// Control codes as the service handlers receive them.
enum ServiceControl : uint32_t {
  kServiceControlStop = 1,
  kServiceControlPause = 2,
  kServiceControlInterrogate = 4,
  kServiceControlShutdown = 5,
  kServiceControlPreshutdown = 15,
};

// Answers of a control handler.
inline constexpr uint32_t kControlDone = 0;
inline constexpr uint32_t kControlNotImplemented = 120;

enum class ServiceStatus { kStartPending, kRunning, kStopPending, kStopped };

// True when the service manager started this process as the named service.
bool started_as_service(const std::string& name);

// Runs service_main on a new thread and, on the calling thread, turns the manager's
// stop signal into control requests for the registered handler; returns true once
// service_main has returned. Returns false at once when this process was not started
// as the named service. The notify socket is taken out of the environment, so child
// processes do not report for the service.
bool run_service_dispatcher_for(const std::string& name, std::function<void()> service_main);

// The handler that receives the control requests; false when no dispatcher runs.
bool register_service_control_handler(std::function<uint32_t(uint32_t control)> handler);

// One status report to the manager. The wait hint extends its time-out for pending
// states; nothing is sent while no handler is registered.
void notify_service_status(ServiceStatus status, uint32_t exit_code, uint32_t wait_hint_ms);

// Sends one raw notify message ("READY=1" ...); false when there is no socket.
bool notify_service_manager(const std::string& message);

}  // namespace platform
