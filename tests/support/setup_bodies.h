#pragma once
// What every setup route of either program does with a request body, checked over a raw
// loopback connection: only a small url-encoded form is read, and a POST with neither a
// length nor chunks has an empty one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/hostile_clients.h"

namespace testsupport {

// Each refusal comes from the head alone: no body is ever sent, so a server that waited
// for one would answer nothing within the exchange's time.
inline void expect_setup_bodies_refused_from_the_head(int port, const std::string& path) {
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Setup: 1\r\nConnection: close\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const struct {
    const char* what;
    std::string fields;
    const char* status;
  } cases[] = {
      {"JSON", "Content-Type: application/json\r\nContent-Length: 7000000\r\n", "HTTP/1.1 415 "},
      {"multipart", "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 7000000\r\n", "HTTP/1.1 415 "},
      {"a form past 8 KiB", form + "Content-Length: 8193\r\n", "HTTP/1.1 413 "},
      {"a 20 MB chunk of a form", form + "Transfer-Encoding: chunked\r\n\r\n1400000", "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = exchange_from(port, "127.0.0.1", head + c.fields + "\r\n", 3000);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
  }
}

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
