#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "renderer/host/config.h"

// Event bodies and NOTIFY delivery for the subscriptions of gena_subscriptions.h.

// Variable name to value text, in byte order of the names.
using EventedValues = std::map<std::string, std::string>;

// Bits of the event mask.
inline constexpr uint32_t kGenaMaskUpnp = 0x1;      // every service but the OpenHome ones
inline constexpr uint32_t kGenaMaskOpenHome = 0x2;  // the OpenHome services
// A subscriber slower than the events keeps only the newest bodies.
inline constexpr std::size_t kGenaQueueLimit = 16;
inline constexpr int32_t kNotifyTimeoutMs = 5000;

// One event pass: reads each selected service's values once and queues the bodies.
void renderer_gena_post_event(const Config& cfg, uint32_t mask);
// Waits until no subscription has a sender or queued bodies, at most limit_ms; returns how
// many still had work when it gave up.
int renderer_gena_wait_idle(int64_t limit_ms);

// The current evented values of a service (empty for ConnectionManager and unknown names).
EventedValues renderer_event_values(const Config& cfg, const std::string& service);
std::string renderer_last_change_xml(const std::string& service, const EventedValues& values,
                                     bool standard);
std::string renderer_propertyset_xml(const EventedValues& values);

void renderer_gena_enqueue(const std::string& sid, const std::string& body);
void renderer_gena_notify_thread(std::string sid);
void renderer_gena_send_queued(const std::string& sid);
void renderer_gena_initial_event(const Config& cfg, const std::string& sid);
void renderer_gena_initial_event_thread(Config cfg, std::string sid);
void renderer_gena_send_notify(const std::string& sid, const std::string& body);
