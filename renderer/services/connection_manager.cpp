/*
 * Answers the ConnectionManager actions by looking the action name up in a static table and
 * calling the handler found there. The request body is not read. Only the sink formats depend on
 * the configuration; the other reply values are constants.
 */
#include "renderer/services/connection_manager.h"

#include <functional>

#include "renderer/services/didl_lite.h"

namespace {

using Handler = std::function<SoapArgs(const Config&, const SoapArgs&)>;

SoapArgs cm_get_protocol_info(const Config& cfg, const SoapArgs&) {
  // Source stays empty since no formats are offered for sending.
  return {{"Source", ""}, {"Sink", sink_protocol_info(cfg)}};
}

SoapArgs cm_get_current_connection_ids(const Config&, const SoapArgs&) {
  return {{"ConnectionIDs", "0"}};
}

// There is one connection whatever id is asked for.
SoapArgs cm_get_current_connection_info(const Config&, const SoapArgs&) {
  // AVTransportID matches the one id that GetCurrentConnectionIDs lists.
  return {{"RcsID", "-1"},
          {"AVTransportID", "0"},
          {"ProtocolInfo", ""},
          {"PeerConnectionManager", ""},
          {"PeerConnectionID", "-1"},
          {"Direction", "Input"},
          {"Status", "OK"}};
}

const std::map<std::string, Handler>& action_table() {
  static const std::map<std::string, Handler> table = {
      {"GetProtocolInfo", cm_get_protocol_info},
      {"GetCurrentConnectionIDs", cm_get_current_connection_ids},
      {"GetCurrentConnectionInfo", cm_get_current_connection_info},
  };
  return table;
}

}  // namespace

SoapArgs renderer_connection_manager_dispatch(const Config& cfg, const std::string& action,
                                              const std::string&) {
  auto it = action_table().find(action);
  // Names are compared with case, so "getprotocolinfo" ends here too.
  if (it == action_table().end()) throw SoapFault("Invalid Action", 401);
  return it->second(cfg, {});
}
