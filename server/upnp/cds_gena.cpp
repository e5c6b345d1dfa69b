/*
 * Serves event subscriptions over their own TCP port. The accept loop hands each admitted
 * connection to a detached thread, which reads one request head, splits it into method, service
 * and headers, and passes them to a process-wide GenaCore. That core holds the subscription table
 * and takes its limits, log texts, clock and event bodies from the GenaProgram built here. The
 * reply is formatted and sent before the socket closes, and its afterSend work runs last. A
 * library change goes the other way, posted through the core to ContentDirectory subscribers;
 * functions that touch the table directly hold the core's mutex.
 */
#include "server/upnp/cds_gena.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/net/stream_socket.h"
#include "platform/net/tcp_connect.h"
#include "platform/net/tcp_listen.h"
#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "server/base/server_log.h"
#include "server/library/library_state.h"
#include "server/upnp/dlna_types.h"
#include "server/upnp/raw_http_request.h"
#include "server/upnp/search_action.h"
#include "server/upnp/ssdp.h"
#include "shared/log/process_log.h"
#include "shared/net/address_slots.h"
#include "shared/net/local_subnets.h"
#include "shared/net/net_client.h"
#include "shared/net/subscription_id.h"
#include "shared/upnp/gena.h"
#include "shared/xml/xml_text.h"

namespace {

// Raised in the accept loop; lowered there on a refusal, otherwise by the connection thread as its
// last step.
std::atomic<int> g_open_connections{0};
// Never destroyed: connection threads are detached and may give their place back while
// the process exits.
AddressSlots& per_address() {
  static auto* slots = new AddressSlots(kMaxGenaConnectionsPerAddress);
  return *slots;
}

int64_t real_now() { return static_cast<int64_t>(std::time(nullptr)); }
// Atomic because set_server_gena_clock may swap the function while connection threads are reading
// it.
std::atomic<int64_t (*)()> g_now{real_now};
int64_t now_seconds() { return g_now.load()(); }

void info(const char* category, const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, category, text);
}

// Spells the names from fixed English tables, since strftime would follow the process locale and
// HTTP dates must not. tm_year counts from 1900, so 125 prints as 2025. It reads the system clock
// directly, so a clock set for expiries does not change the DATE header.
std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time(nullptr);
  std::tm u{};
  gmtime_r(&t, &u);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.tm_wday], u.tm_mday,
                kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return text;
}

GenaProgram server_program() {
  GenaProgram p;
  p.limits.maxSubscriptions = kMaxServerSubscriptions;
  p.limits.maxPerSubscriber = kMaxSubscriptionsPerClient;
  p.limits.fullStatus = 412;
  p.limits.minTimeoutSec = kServerGenaMinTimeoutSec;
  p.limits.maxTimeoutSec = kServerGenaTimeoutSec;
  p.limits.notifyTimeoutMs = kServerNotifyTimeoutMs;
  p.serves = [](const std::string& service) { return service == "ContentDirectory" || service == "ConnectionManager"; };
  // The second parameter is ignored: the body is the same for either value, and only the standard
  // form is filled in.
  p.bodies = [](const std::string& service, bool) {
    GenaBodies b;
    b.standard = server_propertyset_xml(service);
    return b;
  };
  // Looks up g_now on each call instead of storing the function, so a clock set after the core was
  // built still takes effect.
  p.now = [] { return now_seconds(); };
  // Levels from kLogInfo upward follow the info switch, and lower ones follow the debug switch.
  p.logWanted = [](int level) { return level >= kLogInfo ? log_info_on() : log_debug_on(); };
  p.acceptedText = [](const std::string& sid, const GenaSubscription& s) {
    return "SUBSCRIBE accepted: " + s.service + " SID=" + sid + " callback=" + s.callbackUrl;
  };
  p.fullText = [](const std::string& peer, std::size_t) {
    return "SUBSCRIBE refused from " + peer + ": too many subscriptions";
  };
  p.notifyFailedText = [](const std::string& sid, const GenaSubscription& s, const std::string&) {
    return "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(s.seq) + " (" + s.callbackUrl + ")";
  };
  p.refusalLevel = kLogWarn;
  return p;
}

// Built on first use; initialisation of a function-local static is thread-safe, so simultaneous
// first connections share one core and one table.
GenaCore& core() {
  // Never destroyed: detached senders may still use it while the process exits.
  static auto* c = new GenaCore(server_program());
  return *c;
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Takes "/event/ContentDirectory" to "ContentDirectory". "/event/" alone, "/event/a/b" and
// "/event/a?x" all give an empty string, because every character after the prefix must be an ASCII
// letter, digit or underscore. The name is not checked against the known services here; that is
// the job of the serves rule.
std::string gena_service_from_path(const std::string& path) {
  static constexpr std::string_view kPrefix = "/event/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0 || path.size() == kPrefix.size()) return {};
  for (size_t i = kPrefix.size(); i < path.size(); ++i)
    if (!is_word_char(path[i])) return {};
  return path.substr(kPrefix.size());
}

void server_gena_listener(ServerConfig cfg) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  const platform::SocketHandle s = platform::tcp_open();
  if (s == platform::kNoSocket) {
    if (log_enabled()) log_line(kLogError, "event-server", "could not create the event listener socket");
    return;
  }
  if (!platform::tcp_bind_any(s, static_cast<uint16_t>(cfg.eventPort)) ||
      !platform::tcp_listen(s, kServerGenaBacklog)) {
    if (log_enabled())
      log_line(kLogError, "event-server",
               "could not listen on event port " + std::to_string(cfg.eventPort) +
                   " (in use by another program? change it on the setup page)");
    // The accept loop was not reached, so the socket still belongs to this function.
    platform::close_socket_handle(s);
    return;
  }
  info("event-server", "GENA event listener on port " + std::to_string(cfg.eventPort));
  server_gena_accept_loop(s);
}

void server_gena_accept_loop(platform::SocketHandle listener) {
  while (true) {
    std::string peer;
    const platform::SocketHandle c = platform::tcp_accept(listener, peer);
    if (c == platform::kNoSocket) continue;
    // Each connection holds a thread for up to the receive time-out.
    if (g_open_connections.fetch_add(1) >= kMaxGenaConnections) {
      // fetch_add returned the count before this connection: the sixteenth sees 15 and passes, the
      // seventeenth sees 16 and must hand its place back.
      g_open_connections.fetch_sub(1);
      platform::close_socket_handle(c);
      continue;
    }
    // The per-address place is taken second, so a refusal here has only the total count to undo.
    if (!per_address().take(peer)) {
      g_open_connections.fetch_sub(1);
      platform::close_socket_handle(c);
      continue;
    }
    // Captured by value, because c and peer end with this loop pass while the thread runs on. The
    // same peer text must go to take and give_back, or the address would keep its place.
    std::thread([c, peer] {
      server_gena_connection(c, peer);
      per_address().give_back(peer);
      g_open_connections.fetch_sub(1);
    }).detach();
  }
}

// Owns the socket and closes it on the failed read as well as after the reply. One request is
// handled per connection, and anything after the head is ignored.
void server_gena_connection(platform::SocketHandle s, std::string client) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  std::string buffer;
  char piece[kServerGenaReadPiece];
  // The whole head within the time-out, however its bytes are spread out in time.
  const uint64_t deadline = platform::monotonic_ms() + kServerGenaReceiveTimeoutMs;
  // Accepts a blank line in CRLF or bare LF form. The whole buffer is searched each time because
  // the terminator may be split between two pieces.
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.find("\n\n") == std::string::npos) {
    // Tested before reading, so the buffer can end up to one piece over the limit: 16384 + 2048 =
    // 18432 bytes. Parsing then goes on with what has arrived.
    if (buffer.size() > kServerGenaMaxHead) break;
    const uint64_t now = platform::monotonic_ms();
    // Waits only for the time left: after 3 seconds, 7000 ms remain. Testing now against the
    // deadline first also keeps the unsigned subtraction from wrapping, and the 0 takes the same
    // exit as a closed connection.
    const long n = now >= deadline ? 0 : platform::tcp_receive(s, piece, sizeof piece, static_cast<int>(deadline - now));
    if (n <= 0) {
      platform::close_socket_handle(s);
      return;
    }
    buffer.append(piece, static_cast<size_t>(n));
  }
  // Returns the line at pos without its line ending and moves pos past it. When no newline is
  // left, pos becomes size + 1, which ends the header loop; callers must not call again from
  // there, as substr would throw.
  auto next_line = [&](size_t& pos) {
    size_t end = buffer.find('\n', pos);
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    return line;
  };
  size_t pos = 0;
  const std::string first = next_line(pos);
  std::string method, path;
  {
    // For "SUBSCRIBE /event/ContentDirectory HTTP/1.1", a is 0, b is 9 and c is 10. A missing part
    // passes npos along, leaving method or path empty, and the protocol version is not looked at.
    static const char* const kBlanks = " \t\n\v\f\r";
    const size_t a = first.find_first_not_of(kBlanks);
    const size_t b = a == std::string::npos ? a : first.find_first_of(kBlanks, a);
    if (a != std::string::npos) method = first.substr(a, b - a);
    const size_t c = b == std::string::npos ? b : first.find_first_not_of(kBlanks, b);
    if (c != std::string::npos) path = first.substr(c, first.find_first_of(kBlanks, c) - c);
  }
  ServerGenaHeaders headers;
  while (pos < buffer.size()) {
    const std::string line = next_line(pos);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // HTTP header names are case-insensitive, and the map is keyed by the lower-case form.
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Splitting at the first colon keeps later ones in the value: "NT: upnp:event" becomes "nt"
    // with "upnp:event". A repeated name overwrites the earlier value.
    const size_t v = line.find_first_not_of(' ', colon + 1);
    headers[name] = v == std::string::npos ? std::string() : line.substr(v);
  }
  const std::string service = gena_service_from_path(path);
  info("event-server", "from " + client + ": " + method + " " + path);
  ServerGenaReply reply = server_gena_dispatch(method, service, headers, client);
  server_gena_reply(s, reply);
  platform::stream_shutdown(s);
  platform::close_socket_handle(s);
  // Runs on this thread after the reply is out and the socket closed, so the connection's place
  // stays taken until it returns.
  if (reply.afterSend) reply.afterSend();
}

ServerGenaReply server_gena_dispatch(const std::string& method, const std::string& service,
                                     const ServerGenaHeaders& headers, const std::string& client) {
  return core().handle(method, service, headers, client);
}

ServerGenaReply server_gena_subscribe(const std::string& service, const ServerGenaHeaders& headers,
                                      const std::string& client) {
  return core().subscribe(service, headers, client);
}

ServerGenaReply server_gena_unsubscribe(const ServerGenaHeaders& headers) { return core().unsubscribe(headers); }

std::string server_gena_reply_text(const ServerGenaReply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + gena_status_text(reply.status) + "\r\n";
  text += "DATE: " + http_date() + "\r\n";
  text += "SERVER: " + server_upnp_server() + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  // The length is in bytes, as HTTP requires, which is what size() of the string gives.
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + reply.body;
  return text;
}

void server_gena_reply(platform::SocketHandle s, const ServerGenaReply& reply) {
  send_all(s, server_gena_reply_text(reply));
}

void server_gena_notify(const std::string& sid, const std::string& body) { core().enqueue(sid, body); }

int server_gena_wait_idle(int64_t limit_ms) { return core().waitIdle(limit_ms); }

// The names must be the state variables that the service descriptions mark as evented, so change
// both together. An unknown service gives an empty list.
std::vector<std::pair<std::string, std::string>> server_evented_values(const std::string& service) {
  if (service == "ContentDirectory")
    return {{"SystemUpdateID", std::to_string(library::system_update_id())}, {"ContainerUpdateIDs", ""}};
  if (service == "ConnectionManager")
    return {{"SourceProtocolInfo", source_protocol_info()}, {"SinkProtocolInfo", ""}, {"CurrentConnectionIDs", "0"}};
  return {};
}

std::string server_propertyset_xml(const std::string& service) {
  return gena_propertyset_xml(server_evented_values(service), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

void notify_library_changed() {
  // Control points browse and search again once told; the search texts of the new
  // snapshot are made here, on the scanner's thread, instead of in their first Search.
  struct PrepareAfter {
    // Being a destructor, this runs on both ways out: after the early return without subscribers,
    // and after the events have been posted.
    ~PrepareAfter() { prepare_search_texts(); }
  } prepare;
  size_t subscribers = 0;
  {
    // Held only for the count; the log line and post run after the lock is released.
    std::lock_guard<std::mutex> lock(core().mutex());
    for (const auto& [sid, sub] : core().table())
      if (sub.service == "ContentDirectory") ++subscribers;
  }
  if (subscribers == 0) return;
  info("gena", "library changed: SystemUpdateID " + std::to_string(library::system_update_id()) + " to " +
                   std::to_string(subscribers) + " subscriber(s)");
  core().post([](const std::string& service) { return service == "ContentDirectory"; });
}

uint64_t gena_subscriber_count() {
  std::lock_guard<std::mutex> lock(core().mutex());
  return core().table().size();
}

int server_gena_open_connections() { return g_open_connections.load(); }

void set_server_gena_clock(int64_t (*now)()) { g_now.store(now ? now : real_now); }

// Copies under the lock so that the caller can walk the result while subscriptions come and go.
std::map<std::string, ServerSubscription> server_subscriptions_copy() {
  std::map<std::string, ServerSubscription> copy;
  std::lock_guard<std::mutex> lock(core().mutex());
  for (const auto& [sid, s] : core().table())
    copy[sid] = {s.callbackUrl, s.service, static_cast<int32_t>(s.seq), static_cast<int64_t>(s.expiry), s.subscriber};
  return copy;
}

void clear_server_subscriptions() {
  std::lock_guard<std::mutex> lock(core().mutex());
  core().table().clear();
}
