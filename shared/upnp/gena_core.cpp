/*
 * Keeps the subscription table and delivers service values to subscribers as NOTIFY requests.
 * subscribe adds an entry and arranges initialEvent; post reads the bodies per service and passes
 * them to enqueue, which starts a sendQueued thread unless one is busy, and sendNotify makes one
 * request and updates the entry. The mutex is released around network calls and the program's
 * bodies function, so entries are looked up again by SID after each gap. Detached threads keep a
 * pointer to the GenaCore, which must outlive them.
 */
#include "shared/upnp/gena_core.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "shared/log/process_log.h"
#include "shared/net/net_client.h"
#include "shared/net/subscription_id.h"
#include "shared/upnp/gena.h"

namespace {

constexpr int kWaitIdlePollMs = 20;

std::string header(const GenaHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

GenaReply status_only(int status) {
  GenaReply r;
  r.status = status;
  return r;
}

// Only text is lowered, so the prefix must be passed in lower case.
bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

GenaCore::GenaCore(GenaProgram program) : program_(std::move(program)) {}

int64_t GenaCore::now() const {
  return program_.now ? program_.now() : static_cast<int64_t>(std::time(nullptr));
}

void GenaCore::log(int level, const std::string& text) const {
  if (!log_enabled()) return;
  if (level < kLogWarn && program_.logWanted && !program_.logWanted(level)) return;
  log_line(level, "gena", text);
}

// A value that is no plain number, such as an empty or "infinite" one, is granted the maximum
// instead of being refused. With the default limits "Second-300" gives 300, "Second-5" is raised
// to 60 and "Second-86400" ends at 1800.
int64_t GenaCore::grantedSeconds(const std::string& timeout_header) const {
  const GenaLimits& l = program_.limits;
  std::string value = timeout_header;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (starts_with_nocase(value, "second-")) value = value.substr(7);
  if (value.empty() || starts_with_nocase(value, "infinite")) return l.maxTimeoutSec;
  int64_t asked = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return l.maxTimeoutSec;
    // Capping at each digit keeps a long number from overflowing: with a maximum of 1800 the
    // product never passes 18009.
    asked = std::min<int64_t>(asked * 10 + (c - '0'), l.maxTimeoutSec);
  }
  return std::clamp(asked, l.minTimeoutSec, l.maxTimeoutSec);
}

GenaReply GenaCore::handle(const std::string& method, const std::string& service,
                           const GenaHeaders& headers, const std::string& peer) {
  if (method == "SUBSCRIBE") return subscribe(service, headers, peer);
  if (method == "UNSUBSCRIBE") return unsubscribe(headers);
  return status_only(405);
}

// Runs with mutex_ held. subscribe keeps the lock until the new entry is in, so no other request
// can take the place freed here.
bool GenaCore::makeRoom(const std::string& peer) {
  const GenaLimits& l = program_.limits;
  // Gives end() when nothing is eligible, so a caller must know of a match or test for it. Equal
  // renewal times go to the first SID in table order.
  auto least_recent = [&](auto&& eligible) {
    auto pick = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it)
      if (eligible(it->second) && (pick == table_.end() || it->second.renewed < pick->second.renewed)) pick = it;
    return pick;
  };
  auto mine = [&](const GenaSubscription& s) { return s.subscriber == peer; };
  // The subscriber's own cap applies even when the table has room. Reaching a cap above 0 proves
  // that a match exists, so erase never gets end(). With a cap of 2 and entries renewed at 100 and
  // 160, the one from 100 goes.
  if (l.maxPerSubscriber > 0 &&
      static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(),
                                             [&](const auto& e) { return mine(e.second); })) >= l.maxPerSubscriber)
    table_.erase(least_recent(mine));
  if (table_.size() < l.maxSubscriptions) return true;
  // Expired ones give their place first, then those whose NOTIFYs are failing, then the
  // subscriber's own least recently renewed one: a control point that restarted and
  // subscribes again never renews the subscriptions it left behind.
  const int64_t t = now();
  for (auto it = table_.begin(); it != table_.end();) it = it->second.expiry <= t ? table_.erase(it) : std::next(it);
  if (table_.size() < l.maxSubscriptions || !l.reclaimWhenFull) return table_.size() < l.maxSubscriptions;
  // Looks at failing entries of all subscribers, not just this peer's; the longest run of failures
  // loses its place.
  auto failing = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it)
    if (it->second.failures > 0 && (failing == table_.end() || it->second.failures > failing->second.failures))
      failing = it;
  if (failing != table_.end()) {
    table_.erase(failing);
    return true;
  }
  auto own = least_recent(mine);
  if (own != table_.end()) table_.erase(own);
  return table_.size() < l.maxSubscriptions;
}

GenaReply GenaCore::subscribe(const std::string& service, const GenaHeaders& headers, const std::string& peer) {
  if (program_.serves && !program_.serves(service)) return status_only(412);
  const int64_t granted = grantedSeconds(header(headers, "timeout"));
  auto accepted = [&](const std::string& sid) {
    GenaReply r;
    r.headers["SID"] = sid;
    r.headers["TIMEOUT"] = "Second-" + std::to_string(granted);
    return r;
  };

  const std::string given_sid = header(headers, "sid");
  // A SID makes this a renewal: only the two times move, while SEQ, queue and failure count carry
  // on. An unknown SID gets 412, so the subscriber has to subscribe anew.
  if (!given_sid.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(given_sid);
    if (it == table_.end()) return status_only(412);
    const int64_t t = now();
    it->second.expiry = static_cast<std::time_t>(t + granted);
    it->second.renewed = static_cast<std::time_t>(t);
    return accepted(given_sid);
  }

  const std::string callback_header = header(headers, "callback");
  const std::size_t open = callback_header.find('<');
  const std::size_t close = open == std::string::npos ? open : callback_header.find('>', open + 1);
  if (close == std::string::npos || close == open + 1) return status_only(412);
  const std::string callback = callback_header.substr(open + 1, close - open - 1);
  const std::string problem = gena_callback_problem(callback, peer);
  if (!problem.empty()) {
    log(program_.refusalLevel, "SUBSCRIBE refused from " + peer + ": " + problem);
    return status_only(412);
  }
  const std::string user_agent = header(headers, "user-agent");
  const bool standard = !(program_.compatible && program_.compatible(user_agent, callback));
  const std::string new_host = gena_callback_host(callback);

  // Hosts are compared as text without port or path, so a second subscription from the same host
  // keeps the first. Renewals have returned above and never cause a takeover.
  if (program_.oneController) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> dropped;
    for (auto it = table_.begin(); it != table_.end();) {
      const std::string host = gena_callback_host(it->second.callbackUrl);
      if (host != new_host) {
        ++dropped[host];
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [host, count] : dropped)
      log(kLogInfo, "new controller " + new_host + " takes over: dropped " + std::to_string(count) +
                        " subscription(s) of " + host);
  }

  const std::string sid = "uuid:" + new_subscription_id();
  GenaSubscription made;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing comes before makeRoom, so a repeated SUBSCRIBE to a full table frees its own old
    // place instead of pushing out another entry.
    if (program_.replaceSameCallback) {
      for (auto it = table_.begin(); it != table_.end();) {
        if (it->second.service == service && it->second.callbackUrl == callback) {
          log(kLogInfo, "SUBSCRIBE replaces " + service + " SID=" + it->first + " (same callback " + callback + ")");
          it = table_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!makeRoom(peer)) {
      if (program_.fullText) log(program_.refusalLevel, program_.fullText(peer, table_.size()));
      return status_only(program_.limits.fullStatus);
    }
    const int64_t t = now();
    GenaSubscription& s = table_[sid];
    s.callbackUrl = callback;
    s.service = service;
    s.expiry = static_cast<std::time_t>(t + granted);
    s.renewed = static_cast<std::time_t>(t);
    s.standard = standard;
    // A compatible subscriber starts out busy, so a post that arrives before its first event is
    // only queued and cannot overtake it.
    s.busy = !standard;
    s.userAgent = user_agent;
    s.subscriber = peer;
    // The copy lets acceptedText run after the lock is released, when the entry itself may already
    // be gone.
    made = s;
  }
  if (program_.acceptedText) log(kLogInfo, program_.acceptedText(sid, made));
  GenaReply reply = accepted(sid);
  // The compatible first event is sent inside this call, so the answer waits for that NOTIFY to
  // finish. In the afterSend case the listener must run the callback, or the first event is never
  // queued.
  if (!standard) {
    initialEvent(sid);
  } else if (program_.initialDelayMs > 0) {
    const int delay = program_.initialDelayMs;
    // The SID is captured by value; if the subscription ends during the delay, initialEvent finds
    // no entry and returns.
    std::thread([this, sid, delay] {
      platform::set_current_thread_priority(platform::ThreadPriority::kNormal);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      initialEvent(sid);
    }).detach();
  } else {
    reply.afterSend = [this, sid] { initialEvent(sid); };
  }
  return reply;
}

GenaReply GenaCore::unsubscribe(const GenaHeaders& headers) {
  const std::string sid = header(headers, "sid");
  if (sid.empty()) return status_only(412);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(sid);
    if (it == table_.end()) return status_only(412);
    // The queue goes with the entry, and a sender still running stops at its next lookup of the
    // SID.
    table_.erase(it);
  }
  log(kLogInfo, "UNSUBSCRIBE: SID=" + sid);
  return status_only(200);
}

// SIDs are collected under the lock and bodies are read after it is released. selected runs with
// the mutex held, so it must not call GenaCore methods that lock it.
void GenaCore::post(const std::function<bool(const std::string& service)>& selected) {
  std::map<std::string, std::vector<std::pair<std::string, bool>>> groups;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [sid, s] : table_)
      if (selected(s.service)) groups[s.service].emplace_back(sid, s.standard);
  }
  for (const auto& [service, members] : groups) {
    const bool with_compatible =
        std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.second; });
    const GenaBodies bodies = program_.bodies(service, with_compatible);
    if (bodies.standard.empty()) continue;
    const bool changes_only = program_.changesOnly && program_.changesOnly(service);
    for (const auto& [sid, standard] : members) {
      const std::string& body = standard ? bodies.standard : bodies.compatible;
      if (changes_only) {
        // lastBody is the last body queued, not the last delivered. Comparing and storing in one
        // locked step keeps two posts at once from both queuing the same body; bodies A, A, B in
        // turn queue A and B.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(sid);
        if (it == table_.end() || it->second.lastBody == body) continue;
        it->second.lastBody = body;
      }
      // enqueue locks the same non-recursive mutex, so the block above has to end first.
      enqueue(sid, body);
    }
  }
}

void GenaCore::initialEvent(const std::string& sid) {
  std::string service;
  bool standard = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(sid);
    if (it == table_.end()) return;
    service = it->second.service;
    standard = it->second.standard;
  }
  const GenaBodies bodies = program_.bodies(service, !standard);
  if (bodies.standard.empty()) {
    // No sender will run, so the busy flag set by subscribe is taken back; left set, it would stop
    // enqueue from ever starting one.
    if (!standard) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = table_.find(sid);
      if (it != table_.end()) it->second.busy = false;
    }
    return;
  }
  const std::string& body = standard ? bodies.standard : bodies.compatible;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(sid);
    // Lets a changes-only service skip a later post that would repeat this first body.
    if (it != table_.end()) it->second.lastBody = body;
  }
  if (standard) {
    enqueue(sid, body);
  } else {
    // Busy since SUBSCRIBE, so no sender has started: send here, then drain.
    sendNotify(sid, body);
    // Sends what posts queued during the first NOTIFY, then clears busy.
    sendQueued(sid);
  }
}

void GenaCore::enqueue(const std::string& sid, const std::string& body) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = table_.find(sid);
  if (it == table_.end()) return;
  // The oldest bodies make way, so a slow subscriber still gets the latest values: with the
  // default limit of 16, a 17th body pushes out the first. queueLimit must be at least 1, since 0
  // would pop an empty queue.
  auto& pending = it->second.pending;
  while (pending.size() >= program_.limits.queueLimit) pending.pop_front();
  pending.push_back(body);
  if (it->second.busy) return;
  // Set before the lock is released, so two calls cannot both start a sender and mix up the order
  // of the NOTIFYs.
  it->second.busy = true;
  lock.unlock();
  // One sender per subscriber: a subscriber that does not answer holds only its own.
  std::thread([this, sid] {
    platform::set_current_thread_priority(platform::ThreadPriority::kNormal);
    sendQueued(sid);
  }).detach();
}

void GenaCore::sendQueued(const std::string& sid) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = table_.find(sid);
    if (it == table_.end()) return;
    // Testing for empty and clearing busy are one locked step. A body queued before it is sent by
    // this loop, and one queued after it finds busy false and starts a new sender.
    if (it->second.pending.empty()) {
      it->second.busy = false;
      return;
    }
    std::string body = std::move(it->second.pending.front());
    it->second.pending.pop_front();
    lock.unlock();
    sendNotify(sid, body);
    lock.lock();
  }
}

// Copies what the request needs and sends it unlocked, so a subscriber that is slow to answer does
// not hold up the table.
void GenaCore::sendNotify(const std::string& sid, const std::string& body) {
  GenaSubscription copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(sid);
    if (it == table_.end()) return;
    copy.callbackUrl = it->second.callbackUrl;
    copy.service = it->second.service;
    copy.seq = it->second.seq;
  }
  std::string host, path;
  int32_t port = 80;
  if (!parse_http_url(copy.callbackUrl, host, port, path)) {
    log(kLogWarn, program_.unparsableCallbackText + copy.callbackUrl);
    return;
  }
  const std::map<std::string, std::string> headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                                      {"NT", "upnp:event"},
                                                      {"NTS", "upnp:propchange"},
                                                      {"SEQ", std::to_string(copy.seq)},
                                                      {"SID", sid}};
  const HttpReply reply =
      send_http_request(host, port, "NOTIFY", path, headers, body, program_.limits.notifyTimeoutMs);
  if (reply.ok) {
    log(kLogDebug, "NOTIFY delivered: SID=" + sid + " seq=" + std::to_string(copy.seq) + " service=" + copy.service);
  } else if (program_.notifyFailedText) {
    // copy has only callbackUrl, service and seq filled; notifyFailedText sees defaults in the
    // other fields.
    log(kLogWarn, program_.notifyFailedText(sid, copy, reply.error));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry may have been removed or replaced during the request, so the old iterator cannot be
  // used again.
  auto it = table_.find(sid);
  if (it == table_.end()) return;
  if (reply.ok) {
    it->second.failures = 0;
    ++it->second.seq;
    return;
  }
  ++it->second.failures;
  // Expiry counts here only after a failed NOTIFY: an expired subscriber that still answers keeps
  // its events until makeRoom needs the place.
  if (it->second.expiry < now()) {
    log(kLogInfo, "dropping expired, unreachable subscription SID=" + sid);
    table_.erase(it);
    return;
  }
  // With the default of 3, the first two failures keep the entry and the third drops it; a
  // delivery in between starts the count again at 0.
  if (program_.limits.failuresToDrop > 0 && it->second.failures >= program_.limits.failuresToDrop) {
    log(kLogInfo, "dropping unreachable subscription SID=" + sid + " after " + std::to_string(it->second.failures) +
                      " failed NOTIFYs in a row");
    table_.erase(it);
    return;
  }
  // A failed NOTIFY uses up its number, so the subscriber can see the loss: if 4 fails, the next
  // one carries 5.
  ++it->second.seq;
}

// Counts at least once, so a limit of 0 or less returns the present number without sleeping. A
// standard subscriber whose initial delay is still running has neither a sender nor a queue and is
// not counted.
int GenaCore::waitIdle(int64_t limit_ms) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [sid, s] : table_)
        if (s.busy || !s.pending.empty()) ++count;
    }
    if (count == 0 || platform::monotonic_ms() >= start + static_cast<uint64_t>(std::max<int64_t>(limit_ms, 0)))
      return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitIdlePollMs));
  }
}
