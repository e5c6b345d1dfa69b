/*
 * Passes browser requests under /plugins/<id>/ on to the plug-in's own port and answers the calls
 * plug-ins make back to the server. A forwarded request looks up the plug-in, copies its port and
 * token under the registry's lock, takes one of a limited number of slots and then sends a newly
 * built request. The answer is collected in memory before a few chosen headers and the body go
 * back. The callback routes check the token first and then work through the functions in
 * plugin_api_links.
 */
#include "server/plugins/plugin_proxy.h"

#include <httplib.h>

#include <atomic>
#include <map>

#include "server/base/server_log.h"
#include "server/plugins/plugin_registry.h"
#include "server/plugins/plugin_supervisor.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"
#include "shared/xml/xml_text.h"

namespace plugins {
namespace {

constexpr const char* kPluginsPrefix = "/plugins/";

// Equal length and bytes, in time that does not depend on where they differ.
bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The request target as it arrived: path and query, not decoded.
std::string request_target(const httplib::Request& req) { return req.target.empty() ? req.path : req.target; }

// Counts forwarded requests per plug-in id.
std::mutex forward_mutex;
// Guarded by forward_mutex. An entry stays in the map when its count falls back to 0.
std::map<std::string, int> forwards_in_flight;

// Takes a slot on construction if one is free and gives it back on destruction, so each return
// path of plugin_proxy releases it. Callers must ask held() before forwarding. An object must not
// be copied, as both copies would give back the same slot.
class ForwardSlot {
 public:
  explicit ForwardSlot(const std::string& id) : id_(id) {
    std::lock_guard<std::mutex> lk(forward_mutex);
    int& n = forwards_in_flight[id_];
    if (n < kMaxForwardedPerPlugin) {
      ++n;
      held_ = true;
    }
  }
  ~ForwardSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> lk(forward_mutex);
    --forwards_in_flight[id_];
  }
  bool held() const { return held_; }

 private:
  std::string id_;
  bool held_ = false;
};

}  // namespace

// The handlers read these links without a lock, so they have to be set before the server starts
// taking requests.
PluginApiLinks& plugin_api_links() {
  static PluginApiLinks links;
  return links;
}

// Cuts the prefix by its length and makes sure that a slash leads. For the id "abc",
// "/plugins/abc/x?q=1" becomes "/x?q=1", "/plugins/abc?q=1" becomes "/?q=1" and "/plugins/abc"
// becomes "/".
std::string forwarded_target(const std::string& target, const std::string& id) {
  const std::string prefix = kPluginsPrefix + id;
  std::string rest = target.size() > prefix.size() ? target.substr(prefix.size()) : "/";
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  return rest;
}

bool plugin_token_valid(const httplib::Request& req) {
  if (req.remote_addr != "127.0.0.1") return false;
  if (!req.has_header("X-Plugin-Token")) return false;
  const std::string token = req.get_header_value("X-Plugin-Token");
  // An empty token is refused before the comparison, because it would equal the token of a plug-in
  // that has none set.
  if (token.empty()) return false;
  bool found = false;
  std::lock_guard<std::mutex> lk(plugin_mutex());
  for (const auto& p : plugin_list())
    if (same_token(token, p->token)) found = true;  // no early exit: the time says nothing
  return found;
}

void plugin_root_redirect(const httplib::Request& req, httplib::Response& res) {
  res.status = 302;
  // The closing slash matters: with it, relative links in the plug-in's page resolve below
  // /plugins/<id>/ instead of beside it.
  res.set_header("Location", kPluginsPrefix + std::string(req.matches[1]) + "/");
}

void plugin_proxy(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  auto p = find_plugin(id);
  if (!p) {
    res.status = 404;
    res.set_content("No such plugin.", "text/plain");
    return;
  }
  int port;
  std::string token;
  {
    // Port and token are copied together and the lock is dropped at once. Forwarding can take up
    // to the read timeout, and holding the lock that long would block every other user of the
    // plug-in list.
    std::lock_guard<std::mutex> lk(plugin_mutex());
    port = p->port;
    token = p->token;
  }
  if (!p->processRunning.load()) {
    res.status = 503;
    res.set_header("Retry-After", "3");
    // The name comes from a file anyone who can write the Plugins folder controls.
    res.set_content("<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=3>"
                    "<p style=\"font-family:sans-serif\">" +
                        xml_escape(p->name) + " is starting&hellip;</p>",
                    "text/html; charset=utf-8");
    return;
  }
  // The slot is held until this function returns. With four requests in flight for one plug-in, a
  // fifth gets 503 at once instead of tying up another worker.
  ForwardSlot slot(id);
  if (!slot.held()) {
    res.status = 503;
    res.set_header("Retry-After", "3");
    res.set_content(p->name + " is busy with other requests.", "text/plain");
    return;
  }

  httplib::Client client(kPluginAddress, port);
  client.set_connection_timeout(kProxyConnectTimeoutSec);
  client.set_read_timeout(kProxyReadTimeoutSec);

  httplib::Request out;
  // httplib also hands HEAD requests to the Get routes; those go out as GET.
  out.method = req.method == "POST" ? "POST" : "GET";
  out.path = forwarded_target(request_target(req), id);
  // The outgoing request starts empty, so only the headers named here travel on. Cookies stay
  // behind, and an X-Plugin-Token sent by the browser is replaced by the plug-in's own.
  out.set_header("X-Plugin-Token", token);
  for (const char* name : {"X-Setup", "Accept", "Accept-Language"})
    if (req.has_header(name)) out.set_header(name, req.get_header_value(name));
  if (out.method == "POST") {
    out.body = req.body;
    out.set_header("Content-Type",
                   req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream");
  }
  std::string body;
  bool too_large = false;
  out.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // Checked before appending, so body never grows past the limit. Returning false makes send
    // fail, and too_large then tells this case from a network error.
    if (body.size() + len > kMaxPluginAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(data, len);
    return true;
  };

  httplib::Response answer;
  httplib::Error err = httplib::Error::Success;
  if (!client.send(out, answer, err)) {
    res.status = 502;
    std::string why = too_large ? "its answer is larger than the proxy holds" : httplib::to_string(err);
    res.set_content(p->name + " did not answer (" + why + ").", "text/plain");
    return;
  }
  res.status = answer.status;
  for (const char* name : {"Cache-Control", "Location", "Content-Disposition"}) {
    if (!answer.has_header(name)) continue;
    std::string value = answer.get_header_value(name);
    // The plug-in knows nothing of its prefix: a redirect from "abc" to "/done" must reach the
    // browser as "/plugins/abc/done". Values without a leading slash pass unchanged.
    if (std::string(name) == "Location" && !value.empty() && value[0] == '/')
      value = kPluginsPrefix + id + value;
    res.set_header(name, value);
  }
  res.set_content(std::move(body), answer.has_header("Content-Type") ? answer.get_header_value("Content-Type")
                                                                      : "application/octet-stream");
}

void plugin_api_folders(const httplib::Request& req, httplib::Response& res) {
  if (!plugin_token_valid(req)) {
    res.status = 403;
    return;
  }
  std::vector<std::string> folders;
  if (plugin_api_links().music_folders) folders = plugin_api_links().music_folders();
  std::string body = "{\"folders\":[";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) body += ',';
    body += quote_json(folders[i]);
  }
  body += "]}";
  res.status = 200;
  res.set_content(body, "application/json; charset=utf-8");
}

void plugin_api_rescan(const httplib::Request& req, httplib::Response& res) {
  if (!plugin_token_valid(req)) {
    res.status = 403;
    return;
  }
  if (log_enabled() && log_info_on()) log_line(kLogInfo, "plugins", "a plugin asked for a library rescan");
  const auto& links = plugin_api_links();
  // The folder list is fetched for each request, so the rescan gets the folders as they are now,
  // or an empty list when no music_folders link is set.
  if (links.request_rescan) links.request_rescan(links.music_folders ? links.music_folders() : std::vector<std::string>{});
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
}

void register_plugin_routes(httplib::Server& server) {
  // The group becomes req.matches[1] and allows the same characters as the registry's valid_id. It
  // cannot contain a slash, so this route takes just the bare address and the next two take what
  // lies below it.
  server.Get(R"(/plugins/([a-z0-9_\-]+))", plugin_root_redirect);
  server.Get(R"(/plugins/([a-z0-9_\-]+)/.*)", plugin_proxy);
  server.Post(R"(/plugins/([a-z0-9_\-]+)/.*)", plugin_proxy);
  server.Get("/pluginapi/folders", plugin_api_folders);
  server.Post("/pluginapi/rescan", plugin_api_rescan);
}

}  // namespace plugins
