#pragma once
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "renderer/host/config.h"
#include "shared/net/subscription_id.h"

// The process-wide table of event subscriptions, the SUBSCRIBE and UNSUBSCRIBE rules,
// and the file that carries the table across a restart of the service.

struct GenaSubscription {
  std::string callbackUrl;
  std::string service;
  uint32_t seq = 0;
  std::time_t expiry = 0;
  bool standard = true;
  bool busy = false;
  std::deque<std::string> pending;
  std::string lastBody;
  std::string userAgent;
};

struct GenaReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

using GenaHeaders = std::map<std::string, std::string>;  // lower-case names

inline constexpr int kGenaTimeoutSec = 1800;
// More subscriptions than this are refused (503) instead of growing without limit.
inline constexpr std::size_t kMaxGenaSubscriptions = 32;

// The table (by SID, in byte order) and the one mutex that guards it and every entry.
std::map<std::string, GenaSubscription>& gena_subscriptions();
std::mutex& gena_subscriptions_mutex();

// peer: the requester's IPv4 address; a new subscription's callback must name it.
GenaReply renderer_gena_handle(const Config& cfg, const std::string& method,
                               const std::string& service, const GenaHeaders& headers,
                               const std::string& peer);
GenaReply renderer_gena_subscribe(const Config& cfg, const std::string& service,
                                  const GenaHeaders& headers, const std::string& peer);
GenaReply renderer_gena_unsubscribe(const GenaHeaders& headers);

bool renderer_gena_needs_compat(const std::string& user_agent, const std::string& callback_url);

std::string renderer_subscriptions_path(const Config& cfg);
void renderer_gena_restore(const Config& cfg);
void renderer_gena_save();
bool renderer_gena_has_openhome_subscriber();
bool gena_is_openhome_service(const std::string& service);
