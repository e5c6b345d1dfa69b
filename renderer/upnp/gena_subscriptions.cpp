#include "renderer/upnp/gena_subscriptions.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/fs/files.h"
#include "platform/net/udp_multicast.h"
#include "renderer/services/openhome.h"
#include "renderer/upnp/gena_notify.h"
#include "shared/log/process_log.h"
#include "shared/net/local_subnets.h"
#include "shared/net/net_client.h"
#include "shared/upnp/gena.h"

namespace {

std::map<std::string, GenaSubscription> g_table;
std::mutex g_mutex;
std::string g_file;

constexpr const char* kFileName = "Quenrick.subscriptions";

void info(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "gena", text);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string header(const GenaHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string callback_host(const std::string& url) {
  std::string host, path;
  int32_t port = 0;
  if (!parse_http_url(url, host, port, path)) return {};
  return host;
}

GenaReply status_only(int status) {
  GenaReply r;
  r.status = status;
  return r;
}

GenaReply accepted(const std::string& sid) {
  GenaReply r;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = "Second-" + std::to_string(kGenaTimeoutSec);
  return r;
}

// Non-throwing decimal readers for the file's numbers.
bool read_i64(const std::string& text, int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

uint32_t read_u32(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::map<std::string, GenaSubscription>& gena_subscriptions() { return g_table; }
std::mutex& gena_subscriptions_mutex() { return g_mutex; }

bool gena_is_openhome_service(const std::string& service) {
  const auto& names = openhome_service_names();
  return std::find(names.begin(), names.end(), service) != names.end();
}

bool renderer_gena_needs_compat(const std::string& user_agent, const std::string& callback_url) {
  if (lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int32_t port = 0;
  return parse_http_url(callback_url, host, port, path) && path == "/event";
}

GenaReply renderer_gena_handle(const Config& cfg, const std::string& method,
                               const std::string& service, const GenaHeaders& headers,
                               const std::string& peer) {
  if (method == "SUBSCRIBE") return renderer_gena_subscribe(cfg, service, headers, peer);
  if (method == "UNSUBSCRIBE") return renderer_gena_unsubscribe(headers);
  return status_only(405);
}

GenaReply renderer_gena_subscribe(const Config& cfg, const std::string& service,
                                  const GenaHeaders& headers, const std::string& peer) {
  const std::string given_sid = header(headers, "sid");
  if (!given_sid.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(given_sid);
    if (it == g_table.end()) return status_only(412);
    it->second.expiry = std::time(nullptr) + kGenaTimeoutSec;
    return accepted(given_sid);
  }

  const std::string callback_header = header(headers, "callback");
  std::size_t open = callback_header.find('<');
  std::size_t close = open == std::string::npos ? std::string::npos
                                                : callback_header.find('>', open + 1);
  if (close == std::string::npos || close == open + 1) return status_only(412);
  const std::string callback = callback_header.substr(open + 1, close - open - 1);
  const std::string problem = gena_callback_problem(callback, peer);
  if (!problem.empty()) {
    info("SUBSCRIBE refused from " + peer + ": " + problem);
    return status_only(412);
  }
  const std::string user_agent = header(headers, "user-agent");
  const bool standard = !renderer_gena_needs_compat(user_agent, callback);
  const std::string new_host = callback_host(callback);

  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::map<std::string, int> dropped;
    for (auto it = g_table.begin(); it != g_table.end();) {
      std::string host = callback_host(it->second.callbackUrl);
      if (host != new_host) {
        ++dropped[host];
        it = g_table.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [host, count] : dropped)
      info("new controller " + new_host + " takes over: dropped " + std::to_string(count) +
           " subscription(s) of " + host);
  }

  const std::string sid = "uuid:" + new_subscription_id();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_table.begin(); it != g_table.end();) {
      if (it->second.service == service && it->second.callbackUrl == callback) {
        info("SUBSCRIBE replaces " + service + " SID=" + it->first + " (same callback " +
             callback + ")");
        it = g_table.erase(it);
      } else {
        ++it;
      }
    }
    if (g_table.size() >= kMaxGenaSubscriptions) {
      info("SUBSCRIBE refused from " + peer + ": already " + std::to_string(g_table.size()) +
           " subscriptions");
      return status_only(503);
    }
    GenaSubscription& s = g_table[sid];
    s.callbackUrl = callback;
    s.service = service;
    s.expiry = std::time(nullptr) + kGenaTimeoutSec;
    s.standard = standard;
    s.busy = !standard;
    s.userAgent = user_agent;
  }
  info("SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + callback +
       " user-agent=\"" + user_agent + "\" eventing=" + (standard ? "standard" : "JPLAY-compatible"));
  if (standard)
    std::thread(renderer_gena_initial_event_thread, cfg, sid).detach();
  else
    renderer_gena_initial_event(cfg, sid);
  return accepted(sid);
}

GenaReply renderer_gena_unsubscribe(const GenaHeaders& headers) {
  const std::string sid = header(headers, "sid");
  if (sid.empty()) return status_only(412);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(sid);
    if (it == g_table.end()) return status_only(412);
    g_table.erase(it);
  }
  info("UNSUBSCRIBE: SID=" + sid);
  return status_only(200);
}

std::string renderer_subscriptions_path(const Config& cfg) {
  std::size_t sep = cfg.iniPath.find_last_of("/\\");
  if (sep == std::string::npos) return kFileName;
  return cfg.iniPath.substr(0, sep + 1) + kFileName;
}

void renderer_gena_restore(const Config& cfg) {
  const std::string path = renderer_subscriptions_path(cfg);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_file = path;
  std::ifstream in(path);
  if (!in) return;
  const std::time_t now = std::time(nullptr);
  std::map<std::string, std::pair<int, std::string>> per_host;  // count, first user agent
  int kept = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
      std::size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (fields.size() < 6) continue;
    fields.push_back(line.substr(pos));
    int64_t expiry = 0;
    if (!read_i64(fields[4], expiry)) continue;
    if (fields[0].empty() || fields[1].empty() || now >= expiry) continue;
    GenaSubscription s;
    s.callbackUrl = fields[1];
    s.service = fields[2];
    s.standard = fields[3] == "1";
    s.expiry = static_cast<std::time_t>(expiry);
    s.seq = read_u32(fields[5]);
    s.userAgent = fields[6];
    auto& host = per_host[callback_host(s.callbackUrl)];
    ++host.first;
    if (host.second.empty()) host.second = s.userAgent;
    g_table[fields[0]] = std::move(s);
    ++kept;
  }
  if (kept > 0) {
    std::string text = std::to_string(kept) + " subscription(s) kept from before the restart: ";
    bool first = true;
    for (const auto& [host, entry] : per_host) {
      if (!first) text += ", ";
      first = false;
      text += host + " \"" + entry.second + "\" (" + std::to_string(entry.first) + ")";
    }
    info(text);
  }
}

void renderer_gena_save() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_file;
  }
  if (path.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [sid, s] : g_table) {
      if (now >= s.expiry) continue;
      std::string agent = s.userAgent;
      std::replace_if(agent.begin(), agent.end(),
                      [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
      std::string line = sid + "\t" + s.callbackUrl + "\t" + s.service + "\t" +
                         (s.standard ? "1" : "0") + "\t" +
                         std::to_string(static_cast<int64_t>(s.expiry)) + "\t" +
                         std::to_string(s.seq) + "\t" + agent + "\r\n";
      text += line;
    }
  }
  platform::write_file_whole(path, text);
}

bool renderer_gena_has_openhome_subscriber() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& [sid, s] : g_table)
    if (gena_is_openhome_service(s.service)) return true;
  return false;
}
