#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

// Thrown by a SOAP action handler to answer with a UPnP error; the dispatcher catches
// it once and writes the fault envelope.
class SoapFault : public std::runtime_error {
 public:
  SoapFault(const std::string& description, int32_t code)
      : std::runtime_error(description), code(code) {}
  ~SoapFault() override = default;

  int32_t code;
};

// Out-arguments of an action, written in byte-wise order of their names.
using SoapArgs = std::map<std::string, std::string>;

// "<?xml ...><s:Envelope ...><s:Body>\n<u:ActionResponse xmlns:u=...>args</u:ActionResponse>..."
std::string soap_response_envelope(const std::string& service_type, const std::string& action,
                                   const SoapArgs& out);
// The UPnPError fault envelope with the code in decimal and the description escaped.
std::string soap_fault_envelope(int32_t code, const std::string& description);

// The content type of every SOAP answer.
inline constexpr const char* kSoapContentType = "text/xml; charset=\"utf-8\"";
