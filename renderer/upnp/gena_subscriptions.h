#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "renderer/base/config.h"
#include "shared/upnp/gena_core.h"

// The renderer's event subscriptions: its rules for the shared GENA core (one controller
// at a time, the compatible eventing kind, its limits and texts) and the file that
// carries the table across a restart of the service.

inline constexpr int kGenaTimeoutSec = 1800;
inline constexpr int kGenaMinTimeoutSec = 60;
// More subscriptions than this are refused (503) instead of growing without limit.
inline constexpr std::size_t kMaxGenaSubscriptions = 32;

// The renderer's core; it lives for the whole process.
GenaCore& renderer_gena_core();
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
// Writes the file whole (through a temporary file); false when it could not.
bool renderer_gena_save();
bool renderer_gena_has_openhome_subscriber();
bool gena_is_openhome_service(const std::string& service);
