#pragma once
// The search flood both responders face: 2,000 searches for everything from one address
// draw at most the per-source reply budget, while another control point, asking once,
// is answered in full.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "shared/net/search_reply_gate.h"
#include "tests/support/ssdp_probe.h"

namespace testsupport {

// `start` runs the responder (answering `answers_per_search` to `search`) on the thread it
// is given; `stop` asks it to end.
inline void expect_search_flood_within_budget(const std::function<std::thread()>& start,
                                              const std::function<void()>& stop, const std::string& search,
                                              size_t answers_per_search) {
  SsdpProbe group(true);
  SsdpProbe flooder(false);
  SsdpProbe other(false, "127.0.0.2");
  std::thread responder = start();
  if (group.collect(1000, "NOTIFY").empty()) {  // its first announcement: it is running
    responder.detach();
    FAIL() << "the responder did not start";
  }
  double seconds = 0;
  const size_t answers = flooder.flood(search, 2000, 300, seconds);
  const double budget = kSearchReplyBurst + kSearchRepliesPerSecond * (seconds + 0.3);
  EXPECT_LE(static_cast<double>(answers), budget) << answers << " answers to 2000 searches in " << seconds << " s";
  EXPECT_GE(answers, static_cast<size_t>(kSearchReplyBurst) - answers_per_search);
  other.send_group(search);
  EXPECT_EQ(other.collect(400, "HTTP/1.1 200 OK").size(), answers_per_search);
  stop();
  flooder.send_group(search);  // wakes the thread
  responder.join();
}

}  // namespace testsupport
