#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// A service's actions: (settings, action name, request body) -> out-arguments.
// Throws SoapFault for UPnP errors.
using ActionTable =
    std::function<SoapArgs(const Config& cfg, const std::string& action, const std::string& body)>;

// Handles one control request completely: action from SOAPACTION, events held until the
// answer has been written, the table called, the envelope or the fault sent.
void renderer_soap_dispatch(const httplib::Request& req, httplib::Response& res, const Config& cfg,
                            const std::string& service, const ActionTable& table);
// The action name at the end of the SOAPACTION header; empty when there is none.
std::string renderer_soap_action_name(const httplib::Request& req);
std::string renderer_soap_response_xml(const std::string& service, const std::string& action,
                                       const SoapArgs& out);
// As renderer_soap_response_xml, but the text is reused while the out-arguments repeat.
std::string renderer_soap_response_cache(const std::string& service, const std::string& action,
                                         const SoapArgs& out);
void renderer_soap_send(httplib::Response& res, const std::string& envelope);
void renderer_soap_fault_xml(httplib::Response& res, int32_t code, const std::string& description);
