/*
 * Configures the GENA core for this renderer and carries its subscription table across a restart.
 * renderer_program supplies limits, log texts and the functions the core calls back; the request
 * functions that are given settings store them before they enter the core, because event bodies
 * are built from that stored copy. renderer_gena_restore records the file path and fills the
 * table, and renderer_gena_save writes to that path, so a save before any restore does nothing.
 * Table access here is guarded by the core's mutex, the path by g_file_mutex.
 */
#include "renderer/upnp/gena_subscriptions.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/fs/files.h"
#include "renderer/services/openhome.h"
#include "renderer/upnp/gena_notify.h"
#include "shared/log/process_log.h"
#include "shared/net/net_client.h"
#include "shared/text/ascii.h"
#include "shared/upnp/gena.h"

namespace {

std::mutex g_file_mutex;
std::string g_file;

constexpr const char* kFileName = "Quenrick.subscriptions";

void info(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "gena", text);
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
    // Tested before the multiplication so that v * 10 + 9 still fits in 64 bits; the few numbers
    // right at the top of the range are refused as well.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Stops at the first other character, so 12x gives 12 and an empty text 0. A number above
// 4294967295 gives 0; the test after each digit keeps the 64-bit sum from overflowing.
uint32_t read_u32(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

GenaProgram renderer_program() {
  GenaProgram p;
  p.limits.maxSubscriptions = kMaxGenaSubscriptions;
  p.limits.fullStatus = 503;
  p.limits.minTimeoutSec = kGenaMinTimeoutSec;
  p.limits.maxTimeoutSec = kGenaTimeoutSec;
  p.limits.queueLimit = kGenaQueueLimit;
  p.limits.notifyTimeoutMs = kNotifyTimeoutMs;
  p.bodies = renderer_event_bodies;
  p.changesOnly = gena_is_openhome_service;
  p.compatible = renderer_gena_needs_compat;
  p.oneController = true;
  p.replaceSameCallback = true;
  p.initialDelayMs = 200;
  p.logWanted = [](int level) { return level >= kLogInfo; };
  p.acceptedText = [](const std::string& sid, const GenaSubscription& s) {
    return "SUBSCRIBE accepted: " + s.service + " SID=" + sid + " callback=" + s.callbackUrl +
           " user-agent=\"" + s.userAgent + "\" eventing=" + (s.standard ? "standard" : "JPLAY-compatible");
  };
  p.fullText = [](const std::string& peer, std::size_t count) {
    return "SUBSCRIBE refused from " + peer + ": already " + std::to_string(count) + " subscriptions";
  };
  p.notifyFailedText = [](const std::string& sid, const GenaSubscription& s, const std::string& error) {
    return "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(s.seq) + ": " + error;
  };
  p.unparsableCallbackText = "GENA NOTIFY: could not parse callback URL ";
  p.refusalLevel = kLogInfo;
  return p;
}

}  // namespace

GenaCore& renderer_gena_core() {
  // Never destroyed: detached senders may still use it while the process exits.
  static auto* core = new GenaCore(renderer_program());
  return *core;
}

std::map<std::string, GenaSubscription>& gena_subscriptions() { return renderer_gena_core().table(); }
std::mutex& gena_subscriptions_mutex() { return renderer_gena_core().mutex(); }

bool gena_is_openhome_service(const std::string& service) {
  const auto& names = openhome_service_names();
  return std::find(names.begin(), names.end(), service) != names.end();
}

// Either sign is enough: jplay anywhere in the user agent, in any letter case, or a callback whose
// path is exactly /event. A callback that cannot be parsed does not count.
bool renderer_gena_needs_compat(const std::string& user_agent, const std::string& callback_url) {
  if (ascii_lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int32_t port = 0;
  return parse_http_url(callback_url, host, port, path) && path == "/event";
}

GenaReply renderer_gena_handle(const Config& cfg, const std::string& method,
                               const std::string& service, const GenaHeaders& headers,
                               const std::string& peer) {
  renderer_gena_use_config(cfg);
  return renderer_gena_core().handle(method, service, headers, peer);
}

GenaReply renderer_gena_subscribe(const Config& cfg, const std::string& service,
                                  const GenaHeaders& headers, const std::string& peer) {
  renderer_gena_use_config(cfg);
  return renderer_gena_core().subscribe(service, headers, peer);
}

GenaReply renderer_gena_unsubscribe(const GenaHeaders& headers) {
  return renderer_gena_core().unsubscribe(headers);
}

// Next to the ini file, with either slash as separator: /opt/r/a.ini yields the folder /opt/r/. A
// bare ini name yields the bare file name, relative to the working directory.
std::string renderer_subscriptions_path(const Config& cfg) {
  std::size_t sep = cfg.iniPath.find_last_of("/\\");
  if (sep == std::string::npos) return kFileName;
  return cfg.iniPath.substr(0, sep + 1) + kFileName;
}

// The path is stored before the file is opened, so that later saves work even when there is
// nothing to restore. The table stays locked until the whole file is read; callers must not hold
// its mutex.
void renderer_gena_restore(const Config& cfg) {
  const std::string path = renderer_subscriptions_path(cfg);
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    g_file = path;
  }
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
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
    // Six tabs end the SID, callback, service, kind, expiry and sequence number; what follows the
    // sixth is the user agent. A line with fewer tabs is skipped and the rest of the file is still
    // read.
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
    // No line outlives the longest subscription granted, whatever the file says.
    s.expiry = static_cast<std::time_t>(std::min<int64_t>(expiry, now + kGenaTimeoutSec));
    s.renewed = now;
    s.seq = read_u32(fields[5]);
    s.userAgent = fields[6];
    s.subscriber = gena_callback_host(s.callbackUrl);
    auto& host = per_host[s.subscriber];
    ++host.first;
    if (host.second.empty()) host.second = s.userAgent;
    gena_subscriptions()[fields[0]] = std::move(s);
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

// Both locks are held only to copy: the text is built under the table mutex and the file written
// after its release, so a slow disk does not hold up other users of the table. An empty table
// still writes, which clears the old lines.
bool renderer_gena_save() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    path = g_file;
  }
  if (path.empty()) return true;
  std::string text;
  const std::time_t now = std::time(nullptr);
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    for (const auto& [sid, s] : gena_subscriptions()) {
      // A subscriber whose last NOTIFY failed is not carried into the next run.
      if (now >= s.expiry || s.failures > 0) continue;
      // A tab would shift the fields and a line break would end the record, so both become spaces
      // in the copy; the table entry keeps its text.
      std::string agent = s.userAgent;
      std::replace_if(agent.begin(), agent.end(),
                      [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
      // The expiry is an absolute time, so the time the renderer is down counts against the
      // subscription.
      text += sid + "\t" + s.callbackUrl + "\t" + s.service + "\t" + (s.standard ? "1" : "0") + "\t" +
              std::to_string(static_cast<int64_t>(s.expiry)) + "\t" + std::to_string(s.seq) + "\t" + agent +
              "\r\n";
    }
  }
  if (platform::write_file_whole(path, text)) return true;
  if (log_enabled()) log_line(kLogWarn, "gena", "could not write " + path);
  return false;
}

// Takes the table mutex itself, so a caller must not already hold it.
bool renderer_gena_has_openhome_subscriber() {
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  for (const auto& [sid, s] : gena_subscriptions())
    if (gena_is_openhome_service(s.service)) return true;
  return false;
}
