#pragma once
#include <functional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A plug-in's pages through the server's own port (/plugins/<id>/...), forwarded over the
// loopback address, and the API the plug-ins call back (/pluginapi/...) with their token.
namespace plugins {

inline constexpr int kProxyConnectTimeoutSec = 5;
inline constexpr int kProxyReadTimeoutSec = 120;
// Forwarded requests in flight per plug-in: one that accepts and never answers holds
// at most this many of the server's workers.
inline constexpr int kMaxForwardedPerPlugin = 4;
// A plug-in's answer is held whole in memory before it goes on.
inline constexpr size_t kMaxPluginAnswerBytes = 64u * 1024 * 1024;

void register_plugin_routes(httplib::Server& server);

// Where the API reads the running server's music folders and asks for a rescan; set by
// the program's entry (the setup site keeps the live folder list).
struct PluginApiLinks {
  std::function<std::vector<std::string>()> music_folders;
  std::function<void(const std::vector<std::string>& folders)> request_rescan;
};
PluginApiLinks& plugin_api_links();

// True for a request from 127.0.0.1 whose X-Plugin-Token is some plug-in's current token.
bool plugin_token_valid(const httplib::Request& req);
void plugin_root_redirect(const httplib::Request& req, httplib::Response& res);
void plugin_proxy(const httplib::Request& req, httplib::Response& res);
void plugin_api_folders(const httplib::Request& req, httplib::Response& res);
void plugin_api_rescan(const httplib::Request& req, httplib::Response& res);

// The target sent to the plug-in for a request target under /plugins/<id>.
std::string forwarded_target(const std::string& request_target, const std::string& id);

}  // namespace plugins
