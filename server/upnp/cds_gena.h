#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/udp_multicast.h"
#include "shared/upnp/gena_core.h"
#include "server/upnp/gena.h"

// Event subscriptions of ContentDirectory and ConnectionManager on the event port:
// the server's rules for the shared GENA core, its listener and the library-change event.

// A copy of one subscription, as the setup page and the tests see it.
struct ServerSubscription {
  std::string callbackUrl;
  std::string service;
  int32_t seq = 0;
  int64_t expiry = 0;  // seconds since 1970
  std::string subscriber;  // address the SUBSCRIBE came from
};

using ServerGenaReply = GenaReply;
// Lower-cased header names to values.
using ServerGenaHeaders = GenaHeaders;

inline constexpr int64_t kServerGenaTimeoutSec = 1800;
inline constexpr int64_t kServerGenaMinTimeoutSec = 60;
inline constexpr int kServerGenaBacklog = 16;
inline constexpr int kServerGenaReceiveTimeoutMs = 10000;
inline constexpr size_t kServerGenaReadPiece = 2048;
inline constexpr size_t kServerGenaMaxHead = 16384;
inline constexpr int kServerNotifyTimeoutMs = 5000;
// Bounds on what one LAN client can make the server hold or send to.
inline constexpr size_t kMaxServerSubscriptions = 64;
inline constexpr size_t kMaxSubscriptionsPerClient = 8;
inline constexpr int kMaxGenaConnections = 16;
// And beyond this many of one client address, so that one host cannot take them all.
inline constexpr int kMaxGenaConnectionsPerAddress = 4;

// Accepts connections on a listening socket for the life of the process.
void server_gena_accept_loop(platform::SocketHandle listener);
void server_gena_connection(platform::SocketHandle s, std::string client);
ServerGenaReply server_gena_dispatch(const std::string& method, const std::string& service,
                                     const ServerGenaHeaders& headers, const std::string& client);
ServerGenaReply server_gena_subscribe(const std::string& service, const ServerGenaHeaders& headers,
                                      const std::string& client);
ServerGenaReply server_gena_unsubscribe(const ServerGenaHeaders& headers);
// The reply as it goes on the wire.
std::string server_gena_reply_text(const ServerGenaReply& reply);
void server_gena_reply(platform::SocketHandle s, const ServerGenaReply& reply);
void server_gena_notify(const std::string& sid, const std::string& body);
// Waits until every queued NOTIFY was sent, at most limit_ms; returns how many still had work.
int server_gena_wait_idle(int64_t limit_ms);
std::string server_propertyset_xml(const std::string& service);
std::vector<std::pair<std::string, std::string>> server_evented_values(const std::string& service);
uint64_t gena_subscriber_count();
// The service name of an "/event/<name>" path; empty for any other path.
std::string gena_service_from_path(const std::string& path);

// Test hooks: the clock for expiries (null restores the real one) and a copy of the table.
void set_server_gena_clock(int64_t (*now_seconds)());
std::map<std::string, ServerSubscription> server_subscriptions_copy();
// How many accepted event connections hold a thread now.
int server_gena_open_connections();
void clear_server_subscriptions();
