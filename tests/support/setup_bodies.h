#pragma once
// What every setup route of either program does with a request body, checked over a raw
// loopback connection: a POST with neither a length nor chunks has an empty one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/hostile_clients.h"

namespace testsupport {

// `path` posted with no body and no length: answered `status` well inside the read
// time-out that a wait for the body would run into.
inline void expect_bodiless_post_answered_at_once(int port, const std::string& path, const std::string& status) {
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = exchange_from(
      port, "127.0.0.1",
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Setup: 1\r\nConnection: close\r\n\r\n",
      4000);
  EXPECT_EQ(answer.rfind(status, 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace testsupport
