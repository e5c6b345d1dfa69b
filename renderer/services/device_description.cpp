/*
 * Builds the device description as one string: identity first, then the icons, then an entry for
 * each service in the order given. Page and control paths belong to the HTTP port, while event
 * URLs carry the event port, so both ports of the configuration show up in the result.
 */
#include "renderer/services/device_description.h"

#include "shared/xml/xml_text.h"

namespace {

// Each size serves as width, height and part of the image's file name, so an entry here has to
// match an image of that name; 48 leads to a path ending in "icon-48.png".
constexpr int kIconSizes[] = {335, 240, 120, 48};

// A string shorter than four characters simply compares unequal, so an empty one is fine.
bool starts_with_urn(const std::string& s) { return s.compare(0, 4, "urn:") == 0; }

std::string service_entry(const Config& cfg, const std::string& address,
                          const DescriptionService& service) {
  std::string type = service.serviceType.empty() ? service.name : service.serviceType;
  // A full URN is kept with its own version; a bare "Product" becomes
  // "urn:schemas-upnp-org:service:Product:1".
  if (!starts_with_urn(type)) type = "urn:schemas-upnp-org:service:" + type + ":1";
  std::string id = service.serviceId.empty() ? service.name : service.serviceId;
  if (!starts_with_urn(id)) id = "urn:upnp-org:serviceId:" + id;
  // Only the event URL is absolute: it names the separate event port.
  const std::string event_url =
      "http://" + address + ":" + std::to_string(cfg.eventPort) + "/renderer/" + service.name;
  // These values go in unescaped and must already be fit for XML.
  return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
         "</serviceId><SCPDURL>" + service.basePath + ".xml</SCPDURL><controlURL>" +
         service.basePath + "</controlURL><eventSubURL>" + event_url +
         "</eventSubURL></service>";
}

}  // namespace

std::string renderer_description_xml(const Config& cfg, const std::string& address,
                                     const std::string& udn, const std::string& friendly_name,
                                     const std::string& device_type,
                                     const std::string& model_name,
                                     const std::string& model_description,
                                     const std::vector<DescriptionService>& services) {
  const std::string http_base = "http://" + address + ":" + std::to_string(cfg.httpPort);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  xml += "<specVersion><major>1</major><minor>0</minor></specVersion>";
  // The icon paths start with a slash, so they resolve against this host and port.
  xml += "<URLBase>" + http_base + "/</URLBase>";
  xml += "<device>";
  xml += "<deviceType>urn:schemas-upnp-org:device:" + device_type + ":1</deviceType>";
  xml += "<friendlyName>" + xml_escape(friendly_name) + "</friendlyName>";
  xml += "<manufacturer>Orvane Audio</manufacturer>";
  xml += "<modelName>" + xml_escape(model_name) + "</modelName>";
  xml += "<modelDescription>" + xml_escape(model_description) + "</modelDescription>";
  xml += "<UDN>" + udn + "</UDN>";
  xml += "<iconList>";
  for (int size : kIconSizes) {
    const std::string n = std::to_string(size);
    xml += "<icon><mimetype>image/png</mimetype><width>" + n + "</width><height>" + n +
           "</height><depth>32</depth><url>/renderer/images/Orvane-icon-" + n +
           ".png</url></icon>";
  }
  xml += "</iconList>";
  xml += "<serviceList>";
  for (const auto& service : services) xml += service_entry(cfg, address, service);
  xml += "</serviceList>";
  xml += "<presentationURL>" + http_base + "/renderer/setup</presentationURL>";
  xml += "</device></root>";
  return xml;
}
