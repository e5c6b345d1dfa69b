#include "renderer/upnp/gena_notify.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "shared/log/process_log.h"
#include "shared/net/net_client.h"
#include "shared/upnp/gena.h"
#include "shared/xml/xml_text.h"

namespace {

constexpr int kInitialEventDelayMs = 200;
constexpr int kWaitIdlePollMs = 20;

struct Selected {
  std::string sid;
  bool standard;
};

}  // namespace

std::string renderer_last_change_xml(const std::string& service, const EventedValues& values,
                                     bool standard) {
  const bool master = standard && service == "RenderingControl";
  const char* ns = master ? "urn:schemas-upnp-org:metadata-1-0/RCS/"
                          : "urn:schemas-upnp-org:metadata-1-0/AVT/";
  std::string elements;
  for (const auto& [name, value] : values)
    elements += "<" + name + (master ? " channel=\"Master\"" : "") + " val=\"" +
                xml_escape(value) + "\"/>";
  if (standard && service == "AVTransport")
    elements += "<TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/>";
  const std::string inner = std::string("<Event xmlns=\"") + ns + "\"><InstanceID val=\"0\">" +
                            elements + "</InstanceID></Event>";
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<e:property><LastChange>" +
         xml_escape(inner) + "</LastChange></e:property></e:propertyset>";
}

std::string renderer_propertyset_xml(const EventedValues& values) {
  return gena_propertyset_xml({values.begin(), values.end()}, "<?xml version=\"1.0\"?>");
}

void renderer_gena_post_event(const Config& cfg, uint32_t mask) {
  std::map<std::string, std::vector<Selected>> groups;
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    for (const auto& [sid, s] : gena_subscriptions()) {
      const bool openhome = gena_is_openhome_service(s.service);
      if (mask & (openhome ? kGenaMaskOpenHome : kGenaMaskUpnp))
        groups[s.service].push_back({sid, s.standard});
    }
  }
  for (const auto& [service, members] : groups) {
    const EventedValues values = renderer_event_values(cfg, service);
    if (values.empty()) continue;
    const bool openhome = gena_is_openhome_service(service);
    // Built at most once per kind for the whole group.
    std::string bodies[2];
    auto body_for = [&](bool standard) -> const std::string& {
      std::string& b = bodies[standard ? 1 : 0];
      if (b.empty())
        b = openhome ? renderer_propertyset_xml(values)
                     : renderer_last_change_xml(service, values, standard);
      return b;
    };
    for (const auto& member : members) {
      const std::string& body = body_for(member.standard);
      if (openhome) {
        std::unique_lock<std::mutex> lock(gena_subscriptions_mutex());
        auto it = gena_subscriptions().find(member.sid);
        if (it == gena_subscriptions().end() || it->second.lastBody == body) continue;
        it->second.lastBody = body;
        lock.unlock();
      }
      renderer_gena_enqueue(member.sid, body);
    }
  }
}

void renderer_gena_enqueue(const std::string& sid, const std::string& body) {
  std::unique_lock<std::mutex> lock(gena_subscriptions_mutex());
  auto it = gena_subscriptions().find(sid);
  if (it == gena_subscriptions().end()) return;
  auto& pending = it->second.pending;
  while (pending.size() >= kGenaQueueLimit) pending.pop_front();
  pending.push_back(body);
  if (it->second.busy) return;
  it->second.busy = true;
  lock.unlock();
  std::thread(renderer_gena_notify_thread, sid).detach();
}

// Senders run at normal priority even when started from a lowered thread.
void renderer_gena_notify_thread(std::string sid) {
  platform::set_current_thread_priority(platform::ThreadPriority::kNormal);
  renderer_gena_send_queued(sid);
}

void renderer_gena_send_queued(const std::string& sid) {
  std::unique_lock<std::mutex> lock(gena_subscriptions_mutex());
  for (;;) {
    auto it = gena_subscriptions().find(sid);
    if (it == gena_subscriptions().end()) return;
    if (it->second.pending.empty()) {
      it->second.busy = false;
      return;
    }
    std::string body = std::move(it->second.pending.front());
    it->second.pending.pop_front();
    lock.unlock();
    renderer_gena_send_notify(sid, body);
    lock.lock();
  }
}

void renderer_gena_initial_event(const Config& cfg, const std::string& sid) {
  std::string service;
  bool standard = true;
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    auto it = gena_subscriptions().find(sid);
    if (it == gena_subscriptions().end()) return;
    service = it->second.service;
    standard = it->second.standard;
  }
  const EventedValues values = renderer_event_values(cfg, service);
  if (values.empty()) {
    if (!standard) {
      std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
      auto it = gena_subscriptions().find(sid);
      if (it != gena_subscriptions().end()) it->second.busy = false;
    }
    return;
  }
  const std::string body = gena_is_openhome_service(service)
                               ? renderer_propertyset_xml(values)
                               : renderer_last_change_xml(service, values, standard);
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    auto it = gena_subscriptions().find(sid);
    if (it != gena_subscriptions().end()) it->second.lastBody = body;
  }
  if (standard) {
    renderer_gena_enqueue(sid, body);
  } else {
    // Set busy since SUBSCRIBE, so no sender has started: send here, then drain.
    renderer_gena_send_notify(sid, body);
    renderer_gena_send_queued(sid);
  }
}

void renderer_gena_initial_event_thread(Config cfg, std::string sid) {
  platform::set_current_thread_priority(platform::ThreadPriority::kNormal);
  std::this_thread::sleep_for(std::chrono::milliseconds(kInitialEventDelayMs));
  renderer_gena_initial_event(cfg, sid);
}

void renderer_gena_send_notify(const std::string& sid, const std::string& body) {
  std::string callback;
  uint32_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
    auto it = gena_subscriptions().find(sid);
    if (it == gena_subscriptions().end()) return;
    callback = it->second.callbackUrl;
    seq = it->second.seq;
  }
  std::string host, path;
  int32_t port = 80;
  if (!parse_http_url(callback, host, port, path)) {
    if (log_enabled())
      log_line(kLogWarn, "gena", "GENA NOTIFY: could not parse callback URL " + callback);
    return;
  }
  const std::map<std::string, std::string> headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"NT", "upnp:event"},
      {"NTS", "upnp:propchange"},
      {"SEQ", std::to_string(seq)},
      {"SID", sid}};
  HttpReply reply = send_http_request(host, port, "NOTIFY", path, headers, body, kNotifyTimeoutMs);
  if (!reply.ok && log_enabled())
    log_line(kLogWarn, "gena",
             "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(seq) + ": " + reply.error);
  std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
  auto it = gena_subscriptions().find(sid);
  if (it == gena_subscriptions().end()) return;
  if (!reply.ok && it->second.expiry < std::time(nullptr)) {
    if (log_enabled())
      log_line(kLogInfo, "gena", "dropping expired, unreachable subscription SID=" + sid);
    gena_subscriptions().erase(it);
    return;
  }
  ++it->second.seq;
}

int renderer_gena_wait_idle(int64_t limit_ms) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(gena_subscriptions_mutex());
      for (const auto& [sid, s] : gena_subscriptions())
        if (s.busy || !s.pending.empty()) ++count;
    }
    if (count == 0 || platform::monotonic_ms() >= start + static_cast<uint64_t>(limit_ms))
      return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitIdlePollMs));
  }
}
