#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/base/server_config.h"
#include "shared/soap/soap_fault.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// What an action handler gets besides its arguments.
struct SoapContext {
  std::string baseUrl;        // "http://" + local address of the connection + ":" + httpPort
  std::string clientAddress;  // the peer
  // The answer goes into a SOAP envelope: a handler may give a long value already
  // escaped for it (SoapOutArg::escaped) instead of having it escaped there again.
  bool forEnvelope = false;
};

struct SoapOutArg {
  std::string name;
  std::string value;
  bool escaped = false;  // the value is XML element text already, written as it is

  bool operator==(const SoapOutArg&) const = default;
};
// Out-arguments in the order they are written.
using SoapOutArgs = std::vector<SoapOutArg>;
using SoapArgMap = std::map<std::string, std::string>;

// A service's action table: (action, arguments, context) -> out-arguments. Throws
// SoapFault for UPnP errors; must be safe to call from several workers at once.
using SoapActionHandler =
    std::function<SoapOutArgs(const std::string& action, const SoapArgMap& args, const SoapContext& ctx)>;

// Answers one control request completely (envelope, or a fault; 501 for any other failure).
void server_soap_dispatch(const httplib::Request& req, httplib::Response& res, const ServerConfig& cfg,
                          const std::string& service, const SoapActionHandler& table);
// The action name after the first "#" of SOAPACTION, trailing quotes and blanks removed.
std::string server_soap_action_name(const std::string& soapaction);
std::string soap_base_url(const httplib::Request& req, const ServerConfig& cfg);
// Unprefixed elements of the body by name, texts unescaped. An element named `action`
// is a wrapper: its children are read, not its text.
SoapArgMap soap_body_values(const std::string& body, const std::string& action = {});
std::string server_soap_response_xml(const std::string& service, const std::string& action,
                                     const SoapOutArgs& out);
void server_soap_fault_response(httplib::Response& res, int32_t code, const std::string& description);

// Browse and Search answers are counted per client by the ContentDirectory statistics;
// unset until those are part of the program.
using CdsByteCounter = std::function<void(const std::string& client, size_t bytes)>;
void set_cds_byte_counter(CdsByteCounter counter);
