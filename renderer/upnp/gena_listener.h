#pragma once
#include <string>

#include "renderer/base/config.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "shared/net/net_client.h"

// The event listener on eventPort: one short-lived thread per request.

inline constexpr int kGenaBacklog = 16;
inline constexpr std::size_t kGenaMaxHead = 16384;
// A connection must deliver its request head within this time.
inline constexpr int kGenaHeadTimeoutMs = 5000;
// Connections beyond this many at once are closed unanswered.
inline constexpr int kGenaMaxConnections = 32;
// And beyond this many of one client address, so that one host cannot take them all.
inline constexpr int kGenaMaxConnectionsPerAddress = 8;

void renderer_gena_listener(Config cfg);
void renderer_gena_connection(Config cfg, SocketHandle socket, std::string peer);
void renderer_gena_reply(SocketHandle socket, const GenaReply& reply);
// The answer's text as renderer_gena_reply writes it.
std::string renderer_gena_reply_text(const GenaReply& reply);
// Lowers the calling thread to below-normal priority the first time it runs on it.
void below_normal_priority_once();
