#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// Which discovery searches are answered: only senders on one of this machine's subnets,
// and each source address within a budget of replies, so that the responder cannot be
// used to flood a host with answers it never asked for. A control point asks a few
// times per search; the budget is far above that.
inline constexpr double kSearchReplyBurst = 256;      // replies at once
inline constexpr double kSearchRepliesPerSecond = 128; // and then, per source address
inline constexpr size_t kSearchReplySourcesKept = 1024;

class SearchReplyGate {
 public:
  using Clock = std::chrono::steady_clock;
  // True when `replies` answers may go to `ip` now (they are then counted against it).
  bool allow(const std::string& ip, size_t replies, Clock::time_point now = Clock::now());
  // The same, for a sender already known to be on a local subnet (tests, and the check
  // itself once done).
  bool within_budget(uint32_t ip, size_t replies, Clock::time_point now);

 private:
  struct Budget {
    double tokens = kSearchReplyBurst;
    Clock::time_point at;
  };
  std::unordered_map<uint32_t, Budget> budgets_;
};
