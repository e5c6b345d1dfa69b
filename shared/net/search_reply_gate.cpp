/*
 * Grants discovery replies from a token bucket per source address, after checking that the sender
 * is on a local subnet or loopback. The buckets have no lock, so calls on one gate must not
 * overlap.
 */
#include "shared/net/search_reply_gate.h"

#include <algorithm>

#include "shared/net/local_subnets.h"

namespace {

double refill(double tokens, SearchReplyGate::Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A time earlier than the last one adds nothing. From 0 tokens, 1.5 s gives 192; the burst caps
  // longer waits.
  return std::min(kSearchReplyBurst, tokens + std::max(0.0, seconds) * kSearchRepliesPerSecond);
}

}  // namespace

bool SearchReplyGate::allow(const std::string& ip, size_t replies, Clock::time_point now) {
  uint32_t address = 0;
  if (!parse_ipv4_address(ip, address) || !in_local_subnet(ip, true)) return false;
  return within_budget(address, replies, now);
}

bool SearchReplyGate::within_budget(uint32_t ip, size_t replies, Clock::time_point now) {
  // The sweep runs just when a new source meets a full table; known sources keep their budgets.
  if (budgets_.size() >= kSearchReplySourcesKept && !budgets_.count(ip)) {
    // Sources whose budget has filled up again are as good as new.
    for (auto it = budgets_.begin(); it != budgets_.end();)
      it = refill(it->second.tokens, now - it->second.at) >= kSearchReplyBurst ? budgets_.erase(it) : std::next(it);
    if (budgets_.size() >= kSearchReplySourcesKept) return false;
  }
  auto [it, fresh] = budgets_.try_emplace(ip);
  Budget& b = it->second;
  if (fresh) b.at = now;
  b.tokens = refill(b.tokens, now - b.at);
  b.at = now;
  // A refusal takes no tokens, so a smaller request may still pass.
  if (b.tokens < static_cast<double>(replies)) return false;
  b.tokens -= static_cast<double>(replies);
  return true;
}
