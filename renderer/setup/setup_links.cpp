/*
 * Holds the one set of callables through which the setup site reaches the engine, the service host
 * and the machine. The set is built from default calls on first use, with the host's bindings laid
 * over them. Binding rebuilds the set at once, and a later reset runs the same binder again.
 */
#include "renderer/setup/setup_links.h"

#include <utility>

#include "renderer/base/renderer_paths.h"
#include "renderer/setup/restarts.h"
#include "shared/service/service_host.h"

namespace {

// What the floors above bound, applied again on every reset.
std::function<void(RendererSetupLinks&)> g_bind_above;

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
  l.start_restart = start_restart_thread;
  l.running_as_service = [] { return running_as_service(); };
  l.memory_status = platform::memory_status;
  l.default_log_path = default_log_path;
  // Until the DAC watch binds its own: the DAC counts as there.
  l.update_renderer_name = [] {};
  l.renderer_display_name = [](const std::string& name) { return name; };
  l.dac_state_text = [] { return std::string(); };
  // Runs last so that bound members replace the defaults set above.
  if (g_bind_above) g_bind_above(l);
  return l;
}

}  // namespace

RendererSetupLinks& setup_site_links() {
  // Resets assign into this same object, so references handed out earlier stay valid.
  static RendererSetupLinks links = real_links();
  return links;
}

void reset_setup_site_links() { setup_site_links() = real_links(); }

void bind_setup_site_links_above(std::function<void(RendererSetupLinks&)> bind) {
  // Stored before the reset, because real_links reads it while rebuilding.
  g_bind_above = std::move(bind);
  reset_setup_site_links();
}
