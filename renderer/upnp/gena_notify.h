#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "renderer/base/config.h"
#include "shared/upnp/gena_core.h"

// The renderer's event bodies, and its event passes over the shared GENA core.

// Variable name to value text, in byte order of the names.
using EventedValues = std::map<std::string, std::string>;

// Bits of the event mask.
inline constexpr uint32_t kGenaMaskUpnp = 0x1;      // every service but the OpenHome ones
inline constexpr uint32_t kGenaMaskOpenHome = 0x2;  // the OpenHome services
inline constexpr uint32_t kGenaMaskTime = 0x4;      // the OpenHome Time service alone
// A subscriber slower than the events keeps only the newest bodies.
inline constexpr std::size_t kGenaQueueLimit = 16;
inline constexpr int32_t kNotifyTimeoutMs = 5000;

// One event pass: reads each selected service's values once and queues the bodies.
void renderer_gena_post_event(const Config& cfg, uint32_t mask);
// Waits until no subscription has a sender or queued bodies, at most limit_ms; returns how
// many still had work when it gave up.
int renderer_gena_wait_idle(int64_t limit_ms);
// The settings the event bodies are read with.
void renderer_gena_use_config(const Config& cfg);

// The current evented values of a service (empty for unknown names).
EventedValues renderer_event_values(const Config& cfg, const std::string& service);
// The bodies of one reading of a service's values, with the settings last given.
GenaBodies renderer_event_bodies(const std::string& service, bool with_compatible);
std::string renderer_last_change_xml(const std::string& service, const EventedValues& values,
                                     bool standard);
std::string renderer_propertyset_xml(const EventedValues& values);

void renderer_gena_enqueue(const std::string& sid, const std::string& body);
void renderer_gena_initial_event(const Config& cfg, const std::string& sid);
void renderer_gena_send_notify(const std::string& sid, const std::string& body);
