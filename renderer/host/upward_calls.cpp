/*
 * Fills the function slots through which lower layers call up into the DAC watch, GENA, SSDP, the
 * setup site and the service host. Two sets are filled inside callbacks handed to their bind
 * functions, the third through the reference its accessor returns.
 */
#include "renderer/host/upward_calls.h"

#include "renderer/host/dac_watch.h"
#include "renderer/host/service_host.h"
#include "renderer/services/neighbour_calls.h"
#include "renderer/setup/setup_links.h"
#include "renderer/setup/setup_site.h"
#include "renderer/upnp/gena_notify.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/ssdp_responder.h"

void bind_upward_calls() {
  bind_neighbour_calls_above([](NeighbourCalls& c) {
    c.dac_error_text = dac_error_text;
    c.dac_problem = dac_problem;
    c.renderer_display_name = renderer_display_name;
    c.gena_post_event = [](const Config& cfg, int mask) {
      // The slot passes the mask as int, GENA takes it unsigned.
      renderer_gena_post_event(cfg, static_cast<uint32_t>(mask));
    };
    c.gena_wait_idle = [](int ms) { return renderer_gena_wait_idle(ms); };
    c.ssdp_set_playing = renderer_ssdp_set_playing;
    c.setup_play_state = update_on_play_state;
    c.setup_events_wake = notify_setup_events;
  });

  RendererServiceLinks& service = renderer_service_links();
  service.setup_routes = register_setup_routes;
  service.setup_page_url = setup_page_url;

  bind_setup_site_links_above([](RendererSetupLinks& l) {
    l.update_renderer_name = update_renderer_name;
    l.renderer_display_name = renderer_display_name;
    l.dac_state_text = dac_state_text;
    // renderer_service() is evaluated when a restart is asked for, not at binding.
    l.restart_service = [] { servicehost::restart_service(renderer_service()); };
  });
}
