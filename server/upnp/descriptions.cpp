/*
 * Builds the XML that tells control points what this server is and offers: the device description,
 * and one service description each for ContentDirectory and ConnectionManager. The device
 * description is put together from the configuration and the host name given by the caller. The
 * service descriptions are tables of actions and state variables that server_scpd_xml turns into
 * text. Nothing is kept between calls, but the names in the tables have to agree with the action
 * dispatchers and the evented values elsewhere in the server.
 */
#include "server/upnp/descriptions.h"

#include "shared/xml/xml_text.h"

namespace {

// Each size serves as width, height and part of the file name, so 48 needs an image at
// /images/Orvane-icon-48.png.
constexpr int kIconSizes[] = {335, 240, 120, 48};
// Each name ends up in the service type, the service ID and three URLs. The event URL is read back
// by gena_service_from_path, which takes only ASCII letters, digits and underscores.
constexpr const char* kServiceNames[] = {"ContentDirectory", "ConnectionManager"};

}  // namespace

// The related name must be a state variable listed in the same service description, since that is
// where a control point finds the argument's type.
ServerScpdArgument server_scpd_out_arg(const std::string& name, const std::string& related) {
  return {name, "out", related};
}

ServerScpdArgument server_scpd_in_arg(const std::string& name, const std::string& related) {
  return {name, "in", related};
}

std::string server_device_description_xml(const ServerConfig& cfg, const std::string& host) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"><specVersion><major>1</major><minor>0</minor>"
      "</specVersion><device><deviceType>";
  x += kMediaServerDeviceType;
  // The friendly name is escaped because a character such as & would break the document. The other
  // values go in as they are and must already be valid XML text.
  x += "</deviceType><friendlyName>" + xml_escape(cfg.friendlyName);
  x += "</friendlyName><manufacturer>Orvane Audio</manufacturer><modelName>";
  x += kServerModelName;
  x += "</modelName><modelNumber>";
  x += kServerVersion;
  x += "</modelNumber><modelDescription>";
  x += kServerModelDescription;
  x += "</modelDescription><UDN>" + cfg.udn;
  x += "</UDN><dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC><iconList>";
  for (int size : kIconSizes) {
    const std::string s = std::to_string(size);
    x += "<icon><mimetype>image/png</mimetype><width>" + s + "</width><height>" + s +
         "</height><depth>32</depth><url>/images/Orvane-icon-" + s + ".png</url></icon>";
  }
  x += "</iconList><serviceList>";
  for (const char* n : kServiceNames) {
    const std::string name = n;
    x += "<service><serviceType>urn:schemas-upnp-org:service:" + name + ":1</serviceType>";
    x += "<serviceId>urn:upnp-org:serviceId:" + name + "</serviceId>";
    // These paths are relative, so a client resolves them against the address it loaded the
    // description from.
    x += "<SCPDURL>/" + name + ".xml</SCPDURL><controlURL>/ctl/" + name + "</controlURL>";
    // Events have their own port, so this URL must be absolute; a relative one would lead to the
    // port that served the description. The host is expected without a port, as one is added here.
    x += "<eventSubURL>http://" + host + ":" + std::to_string(cfg.eventPort) + "/event/" + name +
         "</eventSubURL></service>";
  }
  x += "</serviceList><presentationURL>http://" + host + ":" + std::to_string(cfg.httpPort) +
       "/setup</presentationURL></device></root>";
  return x;
}

std::string server_scpd_xml(const std::vector<ServerScpdAction>& actions,
                            const std::vector<ServerScpdStateVariable>& variables) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
  for (const auto& action : actions) {
    x += "<action><name>" + action.name + "</name>";
    // An action without arguments gets no argumentList element at all, rather than an empty one.
    if (!action.arguments.empty()) {
      x += "<argumentList>";
      for (const auto& arg : action.arguments)
        x += "<argument><name>" + arg.name + "</name><direction>" + arg.direction +
             "</direction><relatedStateVariable>" + arg.relatedStateVariable +
             "</relatedStateVariable></argument>";
      x += "</argumentList>";
    }
    x += "</action>";
  }
  x += "</actionList><serviceStateTable>";
  for (const auto& v : variables) {
    // The std::string is needed to start the concatenation, as two character pointers cannot be
    // added. The brackets keep the conditional apart from the + operators.
    x += std::string("<stateVariable sendEvents=\"") + (v.sendEvents ? "yes" : "no") + "\"><name>" +
         v.name + "</name><dataType>" + v.dataType + "</dataType>";
    // The list is written only for variables limited to fixed values; the rest show just their
    // data type.
    if (!v.allowedValues.empty()) {
      x += "<allowedValueList>";
      for (const auto& value : v.allowedValues) x += "<allowedValue>" + value + "</allowedValue>";
      x += "</allowedValueList>";
    }
    x += "</stateVariable>";
  }
  x += "</serviceStateTable></scpd>";
  return x;
}

std::string content_directory_scpd() {
  auto in = server_scpd_in_arg;
  auto out = server_scpd_out_arg;
  // Browse and Search return the same four values, so both take them from this one list.
  const std::vector<ServerScpdArgument> page_out = {
      out("Result", "A_ARG_TYPE_Result"), out("NumberReturned", "A_ARG_TYPE_Count"),
      out("TotalMatches", "A_ARG_TYPE_Count"), out("UpdateID", "A_ARG_TYPE_UpdateID")};
  std::vector<ServerScpdArgument> browse = {
      in("ObjectID", "A_ARG_TYPE_ObjectID"),   in("BrowseFlag", "A_ARG_TYPE_BrowseFlag"),
      in("Filter", "A_ARG_TYPE_Filter"),       in("StartingIndex", "A_ARG_TYPE_Index"),
      in("RequestedCount", "A_ARG_TYPE_Count"), in("SortCriteria", "A_ARG_TYPE_SortCriteria")};
  std::vector<ServerScpdArgument> search = {
      in("ContainerID", "A_ARG_TYPE_ObjectID"), in("SearchCriteria", "A_ARG_TYPE_SearchCriteria"),
      in("Filter", "A_ARG_TYPE_Filter"),        in("StartingIndex", "A_ARG_TYPE_Index"),
      in("RequestedCount", "A_ARG_TYPE_Count"), in("SortCriteria", "A_ARG_TYPE_SortCriteria")};
  // Outputs are appended after the inputs because UPnP wants an action's in arguments listed
  // before its out arguments.
  browse.insert(browse.end(), page_out.begin(), page_out.end());
  search.insert(search.end(), page_out.begin(), page_out.end());
  // These names must match the ones content_directory_dispatch compares with; an action advertised
  // here but unknown there would be answered with fault 401.
  const std::vector<ServerScpdAction> actions = {
      {"GetSearchCapabilities", {out("SearchCaps", "SearchCapabilities")}},
      {"GetSortCapabilities", {out("SortCaps", "SortCapabilities")}},
      {"GetSystemUpdateID", {out("Id", "SystemUpdateID")}},
      {"Browse", browse},
      {"Search", search},
  };
  // Every variable named by an argument above needs an entry here. ContainerUpdateIDs belongs to
  // no argument and is present only as an evented value; the two marked true are the ones
  // server_evented_values supplies for this service. The allowed BrowseFlag values are the two
  // strings that Browse accepts.
  const std::vector<ServerScpdStateVariable> variables = {
      {"A_ARG_TYPE_SearchCriteria", "string", false, {}},
      {"SearchCapabilities", "string", false, {}},
      {"SortCapabilities", "string", false, {}},
      {"SystemUpdateID", "ui4", true, {}},
      {"ContainerUpdateIDs", "string", true, {}},
      {"A_ARG_TYPE_ObjectID", "string", false, {}},
      {"A_ARG_TYPE_Result", "string", false, {}},
      {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
      {"A_ARG_TYPE_Filter", "string", false, {}},
      {"A_ARG_TYPE_SortCriteria", "string", false, {}},
      {"A_ARG_TYPE_Index", "ui4", false, {}},
      {"A_ARG_TYPE_Count", "ui4", false, {}},
      {"A_ARG_TYPE_UpdateID", "ui4", false, {}},
  };
  return server_scpd_xml(actions, variables);
}

std::string server_connection_manager_scpd() {
  auto in = server_scpd_in_arg;
  auto out = server_scpd_out_arg;
  // The out arguments stand in the order in which server_connection_manager_dispatch returns them;
  // keep the two in step.
  const std::vector<ServerScpdAction> actions = {
      {"GetProtocolInfo", {out("Source", "SourceProtocolInfo"), out("Sink", "SinkProtocolInfo")}},
      {"GetCurrentConnectionIDs", {out("ConnectionIDs", "CurrentConnectionIDs")}},
      {"GetCurrentConnectionInfo",
       {in("ConnectionID", "A_ARG_TYPE_ConnectionID"), out("RcsID", "A_ARG_TYPE_RcsID"),
        out("AVTransportID", "A_ARG_TYPE_AVTransportID"), out("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
        out("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
        out("PeerConnectionID", "A_ARG_TYPE_ConnectionID"), out("Direction", "A_ARG_TYPE_Direction"),
        out("Status", "A_ARG_TYPE_ConnectionStatus")}},
  };
  // The three evented variables are those server_evented_values returns for ConnectionManager. The
  // ID types are signed i4 because the dispatcher answers -1 for RcsID, AVTransportID and
  // PeerConnectionID, and its "Output" and "OK" must stay among the allowed values.
  const std::vector<ServerScpdStateVariable> variables = {
      {"SourceProtocolInfo", "string", true, {}},
      {"SinkProtocolInfo", "string", true, {}},
      {"CurrentConnectionIDs", "string", true, {}},
      {"A_ARG_TYPE_ConnectionStatus",
       "string",
       false,
       {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
      {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
      {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
      {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
      {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
      {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
      {"A_ARG_TYPE_RcsID", "i4", false, {}},
  };
  return server_scpd_xml(actions, variables);
}
