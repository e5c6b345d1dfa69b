#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_state/net_state.h"
#include "platform/thread/wake_event.h"

// The start-up wait for a usable LAN address and then, for a bounded time, internet
// access; both programs run it.

// The first usable LAN address in system order, dotted; when bindIp is set only that
// address counts. Empty when there is none.
std::string pick_adapter_address(const std::string& bindIp);
// Internet access: a default route leaves through an interface that is up.
bool has_internet_access();
// Wakes the running network wait, when there is one.
void network_change_callback();

namespace servicehost {

bool usable_lan_address(const platform::Ipv4Address& a);
std::string pick_usable_address(const std::vector<platform::Ipv4Address>& all,
                                const std::string& bindIp);

using WakeEvent = platform::WakeEvent;

struct NetworkWaitOptions {
  std::string bindIp;
  int limit_seconds = 120;
  // A pass waits until the internet deadline (at most 15 s without change
  // notifications) instead of always at most 15 s.
  bool wait_until_deadline = false;
  std::function<bool()> info_on;  // INFO lines are written only when this says so
};

struct NetworkWaitHooks {
  std::function<std::string(const std::string&)> pick_address;
  std::function<bool()> internet;
  std::function<uint64_t()> now_ms;
  std::function<std::unique_ptr<platform::NetworkChangeSubscription>(std::function<void()>)> subscribe;
  std::function<void(WakeEvent&, int ms)> wait;  // ms < 0: no limit
};
NetworkWaitHooks real_network_hooks();

void run_network_wait(const NetworkWaitOptions& options, const NetworkWaitHooks& hooks);

}  // namespace servicehost
