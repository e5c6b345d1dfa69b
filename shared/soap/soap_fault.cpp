/*
 * Writes the two kinds of SOAP answer, an action's response and a UPnP error, as text after a
 * shared envelope start.
 */
#include "shared/soap/soap_fault.h"

#include "shared/xml/xml_text.h"

namespace {
constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
}  // namespace

// Only argument values are escaped. The service type, action and argument names go in as they are,
// so they must already be valid in XML.
std::string soap_response_envelope(const std::string& service_type, const std::string& action,
                                   const SoapArgs& out) {
  std::string text = kEnvelopeStart;
  text += "<s:Body>\n<u:";
  text += action;
  text += "Response xmlns:u=\"";
  text += service_type;
  text += "\">";
  // With no out-arguments the loop adds nothing and the response element stays empty.
  for (const auto& [name, value] : out) {
    text += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  }
  text += "</u:";
  text += action;
  text += "Response>\n</s:Body>\n</s:Envelope>\n";
  return text;
}

// The SOAP fault code and string are the same for every error; callers can tell errors apart only
// by the UPnP code and description.
std::string soap_fault_envelope(int32_t code, const std::string& description) {
  std::string text = kEnvelopeStart;
  text +=
      "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
  text += std::to_string(code);
  text += "</errorCode><errorDescription>";
  text += xml_escape(description);
  text += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
  return text;
}
