/*
 * Declares the data a UPnP service description is made of and the builders that turn it into XML.
 * An action carries its arguments, and an argument points at a state variable by name only, so the
 * two lists given to server_scpd_xml have to use the same spelling.
 */
#pragma once
#include <string>
#include <vector>

#include "server/base/server_config.h"

// The root device description and the two service descriptions, built per request.

struct ServerScpdArgument {
  std::string name;
  std::string direction;  // "in" or "out"
  std::string relatedStateVariable;
};

struct ServerScpdAction {
  std::string name;
  std::vector<ServerScpdArgument> arguments;
};

// An argument's relatedStateVariable refers to one of these by name. Events are off unless a
// variable turns them on.
struct ServerScpdStateVariable {
  std::string name;
  std::string dataType;
  bool sendEvents = false;
  std::vector<std::string> allowedValues;
};

// Being inline, these constants can be defined in a header included from several source files
// without clashing at link time.
inline constexpr const char* kServerVersion = "0.3.5";
inline constexpr const char* kServerModelName = "Orvane Lumetra Media Server";
inline constexpr const char* kServerModelDescription = "Music library server for network players";
inline constexpr const char* kMediaServerDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr const char* kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";
inline constexpr const char* kDescriptionPath = "/description.xml";

ServerScpdArgument server_scpd_out_arg(const std::string& name, const std::string& related);
ServerScpdArgument server_scpd_in_arg(const std::string& name, const std::string& related);

// `host`: the local address of the connection the request came in on.
std::string server_device_description_xml(const ServerConfig& cfg, const std::string& host);
std::string server_scpd_xml(const std::vector<ServerScpdAction>& actions,
                            const std::vector<ServerScpdStateVariable>& variables);
std::string content_directory_scpd();
std::string server_connection_manager_scpd();
