#include "renderer/setup/setup_links.h"

#include "renderer/host/dac_watch.h"
#include "renderer/base/renderer_paths.h"
#include "renderer/host/service_host.h"
#include "renderer/setup/restarts.h"

namespace {

RendererSetupLinks real_links() {
  RendererSetupLinks l;
  l.engine_status = [] {
    EngineStatus s;
    engine_status(s);
    return s;
  };
  l.engine_device_name = [] { return engine_device_name(); };
  l.restart_engine = [] { return restart_engine(); };
  l.engine_start_report = [] { return engine_start_report(); };
  l.update_renderer_name = update_renderer_name;
  l.renderer_display_name = renderer_display_name;
  l.dac_state_text = dac_state_text;
  l.start_restart = start_restart_thread;
  l.running_as_service = [] { return running_as_service(); };
  l.memory_status = platform::memory_status;
  l.default_log_path = default_log_path;
  return l;
}

}  // namespace

RendererSetupLinks& setup_site_links() {
  static RendererSetupLinks links = real_links();
  return links;
}

void reset_setup_site_links() { setup_site_links() = real_links(); }
