#pragma once
// The figures behind the hostile-client tests: a control request's latency when the
// server is idle and beside 300 slow connections from another host, and a thousand of
// them at once. Everything goes to loopback only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/hostile_clients.h"

namespace hostilebench {

struct Latency {
  double median_ms = 0;
  double p99_ms = 0;
  size_t failed = 0;
};

inline Latency measure(int port, const std::string& request, int count) {
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = testsupport::exchange_from(port, "127.0.0.2", request, 5000);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (answer.rfind("HTTP/1.1 200", 0) != 0) ++l.failed;
  }
  std::sort(ms.begin(), ms.end());
  l.median_ms = ms[ms.size() / 2];
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return l;
}

// Prints the three figures for `what` against the target: loaded within twice idle.
template <typename Wait>
void run(const char* what, int port, const std::string& request, const std::string& slow_head, Wait taken_in) {
  const Latency idle = measure(port, request, 200);
  Latency loaded;
  {
    testsupport::SlowClients trickling(port, 150, "127.0.0.1", slow_head, 3000);
    testsupport::SlowClients silent(port, 150, "127.0.0.1", slow_head, 0);
    taken_in();
    loaded = measure(port, request, 200);
  }
  const auto start = std::chrono::steady_clock::now();
  const size_t together = testsupport::concurrent_requests(port, "127.0.0.1", request, 1000, 60000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s, 200 requests each:\n", what);
  std::printf("  idle                     median %7.3f ms  p99 %7.3f ms  failed %zu\n", idle.median_ms, idle.p99_ms,
              idle.failed);
  std::printf("  beside 300 slow clients  median %7.3f ms  p99 %7.3f ms  failed %zu  (target: median within 2x idle, %s)\n",
              loaded.median_ms, loaded.p99_ms, loaded.failed,
              loaded.median_ms <= 2 * idle.median_ms ? "met" : "NOT met");
  std::printf("  1,000 at once            %zu of 1000 answered in %.2f s\n", together, wall);
}

}  // namespace hostilebench
