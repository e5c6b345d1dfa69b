/*
 * Answers three ConnectionManager actions with fixed values, apart from the source format list,
 * and meets any other action name with fault 401.
 */
#include "server/upnp/connection_manager.h"

#include "server/upnp/dlna_types.h"

SoapOutArgs server_connection_manager_dispatch(const std::string& action, const SoapArgMap& args,
                                               const SoapContext&) {
  if (action == "GetProtocolInfo") return {{"Source", source_protocol_info()}, {"Sink", ""}};
  if (action == "GetCurrentConnectionIDs") return {{"ConnectionIDs", "0"}};
  if (action == "GetCurrentConnectionInfo") {
    // Only the one implicit connection 0 exists; a missing argument means it.
    auto it = args.find("ConnectionID");
    // Compared as text, not as a number: "00" or an empty value gets fault 706 just as "1" does.
    if (it != args.end() && it->second != "0") throw SoapFault("Invalid connection reference", 706);
    return {{"RcsID", "-1"},           {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
            {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
            {"Status", "OK"}};
  }
  throw SoapFault("Invalid Action", 401);
}
