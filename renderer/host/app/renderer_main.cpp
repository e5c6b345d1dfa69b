/*
 * Turns the settings into one role and gives the process over to it. Every role but the renderer
 * returns its own exit code out of the switch, so the pinning and service steps below concern the
 * renderer alone. A service start and a console start both end up in run_renderer, through the
 * dispatcher or directly.
 */
#include "renderer/host/app/renderer_main.h"

#include "renderer/base/core_pinning.h"
#include "renderer/engine/engine_client.h"
#include "renderer/engine/engine_process.h"
#include "renderer/engine/engine_selftest.h"
#include "renderer/host/command_line.h"
#include "renderer/host/service_host.h"
#include "renderer/host/upward_calls.h"
#include "shared/log/process_log.h"

int renderer_main(int argc, char** argv) {
  Config cfg = load_config(argc, argv);

  switch (select_role(cfg)) {
    case RendererRole::ListDevices:
      list_devices_main(cfg.listDevicesFull);
      return 0;
    case RendererRole::Selftest:
      return engine_selftest_main(cfg.selftestFile, cfg.selftestRate, cfg.selftestContainer,
                                  cfg.selftestDoP, cfg.selftestSeek);
    case RendererRole::Engine: return engine_main(cfg);
    case RendererRole::InstallService: return servicehost::install(renderer_service());
    case RendererRole::UninstallService: return servicehost::uninstall(renderer_service());
    case RendererRole::RestartService:
      return servicehost::restart_helper(renderer_service(), cfg.restartServiceAfter);
    case RendererRole::Renderer: break;
  }
  // Before the service manager can call the stop sequence.
  bind_upward_calls();

  // Pinning is best effort: when it is refused the start goes on unpinned.
  if (cfg.pinCores) {
    std::string reason;
    bool ok = pin_process_to_core(1, reason);
    if (log_enabled()) {
      if (ok) log_line(kLogInfo, "main", "UPnP process placed on core 1");
      else log_line(kLogWarn, "main", "UPnP process not placed on a core: " + (reason.empty() ? std::string("unknown") : reason));
    }
  }

  // The lambda carries its own copy of the settings. A false result falls through to running in
  // the foreground.
  if (servicehost::run_dispatcher(renderer_service(), [cfg]() { return run_renderer(cfg); })) return 0;
  return run_renderer(cfg);
}
