/*
 * Turns a service's current values into event XML and hands sending to the shared GENA core. The
 * core asks for bodies without passing a Config, so the callers that have one store it first under
 * g_config_mutex, and renderer_event_bodies works from a copy. AVTransport and RenderingControl
 * wrap their values in a LastChange document; other services send them as plain properties.
 */
#include "renderer/upnp/gena_notify.h"

#include <mutex>

#include "renderer/upnp/gena_subscriptions.h"
#include "shared/upnp/gena.h"
#include "shared/xml/xml_text.h"

namespace {

std::mutex g_config_mutex;
Config& used_config() {
  static auto* cfg = new Config;
  return *cfg;
}

// Time belongs to two bits: mask 0x4 selects it alone, 0x2 selects it with the other OpenHome
// services, and 0x1 selects none of them.
bool is_upnp_selected(uint32_t mask, const std::string& service) {
  if (gena_is_openhome_service(service))
    return (mask & kGenaMaskOpenHome) != 0 || ((mask & kGenaMaskTime) != 0 && service == "Time");
  return (mask & kGenaMaskUpnp) != 0;
}

}  // namespace

void renderer_gena_use_config(const Config& cfg) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  used_config() = cfg;
}

// Values are escaped twice because LastChange carries a whole XML document as text: an ampersand
// is first escaped inside the attribute, then again with the inner document. With standard false,
// RenderingControl too gets the AVT namespace and no channel attribute.
std::string renderer_last_change_xml(const std::string& service, const EventedValues& values,
                                     bool standard) {
  const bool master = standard && service == "RenderingControl";
  const char* ns = master ? "urn:schemas-upnp-org:metadata-1-0/RCS/"
                          : "urn:schemas-upnp-org:metadata-1-0/AVT/";
  std::string elements;
  for (const auto& [name, value] : values)
    elements += "<" + name + (master ? " channel=\"Master\"" : "") + " val=\"" +
                xml_escape(value) + "\"/>";
  if (standard && service == "AVTransport")
    elements += "<TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/>";
  const std::string inner = std::string("<Event xmlns=\"") + ns + "\"><InstanceID val=\"0\">" +
                            elements + "</InstanceID></Event>";
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<e:property><LastChange>" +
         xml_escape(inner) + "</LastChange></e:property></e:propertyset>";
}

std::string renderer_propertyset_xml(const EventedValues& values) {
  return gena_propertyset_xml({values.begin(), values.end()}, "<?xml version=\"1.0\"?>");
}

GenaBodies renderer_event_bodies(const std::string& service, bool with_compatible) {
  Config cfg;
  {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    cfg = used_config();
  }
  // Read once and outside the lock, so both bodies describe the same reading and a slow service
  // does not block a thread that stores new settings.
  const EventedValues values = renderer_event_values(cfg, service);
  GenaBodies bodies;
  if (values.empty()) return bodies;
  // Services without LastChange send their variables as they are, to both kinds.
  if (service != "AVTransport" && service != "RenderingControl") {
    bodies.standard = renderer_propertyset_xml(values);
    bodies.compatible = bodies.standard;
    return bodies;
  }
  bodies.standard = renderer_last_change_xml(service, values, true);
  if (with_compatible) bodies.compatible = renderer_last_change_xml(service, values, false);
  return bodies;
}

void renderer_gena_post_event(const Config& cfg, uint32_t mask) {
  // Stored before post, since the bodies are built from the stored settings.
  renderer_gena_use_config(cfg);
  renderer_gena_core().post([mask](const std::string& service) { return is_upnp_selected(mask, service); });
}

void renderer_gena_enqueue(const std::string& sid, const std::string& body) {
  renderer_gena_core().enqueue(sid, body);
}

void renderer_gena_initial_event(const Config& cfg, const std::string& sid) {
  renderer_gena_use_config(cfg);
  renderer_gena_core().initialEvent(sid);
}

void renderer_gena_send_notify(const std::string& sid, const std::string& body) {
  renderer_gena_core().sendNotify(sid, body);
}

int renderer_gena_wait_idle(int64_t limit_ms) { return renderer_gena_core().waitIdle(limit_ms); }
