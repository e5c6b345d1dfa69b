/*
 * Holds up start-up until a usable LAN address and a default route exist, or until the time
 * allowed for internet access has run out. Each pass reads the state afresh, logs it if it
 * changed, then sleeps until a timer or a network change wakes it. Notifications reach the
 * sleeping loop through one global pointer to its event, guarded by a mutex. The system calls come
 * in as hooks, and the function returns nothing to tell a ready network from an expired limit.
 */
#include "shared/service/network_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/time/clock.h"
#include "shared/log/process_log.h"

namespace {

constexpr int kPassWaitMs = 15000;
constexpr int kLinkLocalA = 169, kLinkLocalB = 254;

std::mutex g_wake_mutex;
servicehost::WakeEvent* g_wake = nullptr;  // only while a wait runs

// First two octets of a dotted address; false when it is not one.
bool leading_octets(const std::string& a, int& first, int& second) {
  return std::sscanf(a.c_str(), "%d.%d.", &first, &second) == 2;
}

}  // namespace

namespace servicehost {

bool usable_lan_address(const platform::Ipv4Address& a) {
  if (!a.interface_up || a.loopback || a.tunnel || !a.has_gateway || !a.preferred) return false;
  int first = 0, second = 0;
  if (!leading_octets(a.address, first, second)) return false;
  if (first == 127 || first == 0) return false;
  // A 169.254 address is self-assigned when no other was obtained, so it does not show a working
  // LAN.
  if (first == kLinkLocalA && second == kLinkLocalB) return false;
  return true;
}

std::string pick_usable_address(const std::vector<platform::Ipv4Address>& all,
                                const std::string& bindIp) {
  for (const auto& a : all) {
    if (!usable_lan_address(a)) continue;
    if (bindIp.empty() || a.address == bindIp) return a.address;
  }
  return {};
}

NetworkWaitHooks real_network_hooks() {
  NetworkWaitHooks h;
  h.pick_address = pick_adapter_address;
  h.internet = has_internet_access;
  h.now_ms = platform::monotonic_ms;
  h.subscribe = platform::subscribe_network_changes;
  h.wait = [](WakeEvent& e, int ms) { e.wait(ms); };
  return h;
}

void run_network_wait(const NetworkWaitOptions& o, const NetworkWaitHooks& h) {
  auto info = [&](const std::string& text) {
    // An unset info_on counts as yes.
    if (log_enabled() && (!o.info_on || o.info_on())) log_line(kLogInfo, "network", text);
  };

  // A network that is ready at once returns here, before any event or subscription is set up.
  std::string address = h.pick_address(o.bindIp);
  if (!address.empty() && h.internet()) {
    info("network ready: " + address + ", internet access");
    return;
  }

  WakeEvent wake;
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    // The event is published before subscribing, so the first notification already finds it.
    g_wake = &wake;
  }
  auto changes = h.subscribe ? h.subscribe(network_change_callback) : nullptr;
  if (log_enabled()) {
    std::printf("Waiting for the network (LAN address and internet access)...\n");
    std::fflush(stdout);
  }

  const int64_t limit_ms = int64_t{o.limit_seconds} * 1000;
  std::string last_text;
  bool timing = false;
  uint64_t timer_start = 0;
  for (;;) {
    address = h.pick_address(o.bindIp);
    bool internet = !address.empty() && h.internet();

    std::string text;
    if (address.empty())
      text = o.bindIp.empty() ? "waiting for the network: no LAN address yet"
                              : "waiting for the network: address " + o.bindIp + " not up yet";
    else if (!internet)
      text = "waiting for internet access (LAN address " + address + ")";
    // Passes repeat, so a line is written only when the situation differs from the last one
    // logged.
    if (!text.empty() && text != last_text) {
      info(text);
      last_text = text;
    }

    if (internet) {
      info("network ready: " + address + ", internet access");
      break;
    }

    int wait_ms = kPassWaitMs;
    if (address.empty()) {
      // Losing the address stops the clock. With a limit of 120 s, an address that returns 70 s
      // into the wait has until 190 s.
      timing = false;
      // Sleeping without a limit is possible only with a subscription, since nothing else would
      // end the wait.
      if (o.wait_until_deadline && changes) wait_ms = -1;
    } else {
      uint64_t now = h.now_ms();
      if (!timing) {
        timing = true;
        timer_start = now;
      }
      int64_t elapsed = static_cast<int64_t>(now - timer_start);
      if (elapsed >= limit_ms) {
        if (log_enabled())
          log_line(kLogWarn, "network",
                   "no internet access after " + std::to_string(o.limit_seconds) + " s on " +
                       address +
                       " - starting anyway (servers on the LAN still play; streaming services "
                       "need internet)");
        break;
      }
      if (o.wait_until_deadline) {
        int64_t left = limit_ms - elapsed;
        // At 50 s of a 120 s limit, 70000 ms are left. Without notifications the sleep is cut to
        // 15000 ms so that changes are still noticed.
        wait_ms = changes ? static_cast<int>(left)
                          : static_cast<int>(std::min<int64_t>(left, kPassWaitMs));
      }
    }
    // Waking proves nothing by itself; the next pass checks address and route again.
    h.wait(wake, wait_ms);
  }

  // The notifications stop before the event goes, so a late one finds no event.
  changes.reset();
  // Taking the lock waits for a callback that is still inside set(), so the event outlives its
  // last use.
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  g_wake = nullptr;
}

}  // namespace servicehost

std::string pick_adapter_address(const std::string& bindIp) {
  return servicehost::pick_usable_address(platform::list_ipv4_addresses(), bindIp);
}

bool has_internet_access() { return platform::has_default_route(); }

void network_change_callback() {
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  if (g_wake) g_wake->set();
}
