#include "renderer/services/av_transport.h"
#include "renderer/services/didl_lite.h"
#include "renderer/services/openhome.h"
#include "renderer/services/openhome_services.h"
#include "renderer/services/rendering_control.h"
#include "renderer/upnp/gena_notify.h"

// Kept apart from the delivery code so that a test can link its own value source.
EventedValues renderer_event_values(const Config& cfg, const std::string& service) {
  if (service == "AVTransport") return avt_state_snapshot();
  if (service == "RenderingControl") return rcs_state_snapshot();
  // What GetProtocolInfo answers: some control points learn what we play only from here.
  if (service == "ConnectionManager")
    return {{"SourceProtocolInfo", ""}, {"SinkProtocolInfo", sink_protocol_info(cfg)}, {"CurrentConnectionIDs", "0"}};
  if (cfg.openHome && is_openhome_service(service)) return ohm_evented_values(cfg, service);
  return {};
}
