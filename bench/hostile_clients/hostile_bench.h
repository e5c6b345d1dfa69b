#pragma once
// The figures behind the hostile-client tests: a control request's latency when the
// server is idle, beside 300 slow connections from another host and beside 300 spread
// over 20 hosts, and a thousand of them at once. Everything goes to loopback only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/http/guarded_server.h"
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

// Prints the four figures for `what` against the target: loaded within twice idle.
// `served(address)` counts the server's open connections of an address.
template <typename Served>
void run(const char* what, int port, const std::string& request, const std::string& slow_head, Served served) {
  const Latency idle = measure(port, request, 200);
  Latency loaded;
  {
    testsupport::SlowClients trickling(port, 150, "127.0.0.1", slow_head, 3000);
    testsupport::SlowClients silent(port, 150, "127.0.0.1", slow_head, 0);
    testsupport::wait_until([&] { return served("127.0.0.1") == httpserver::kMaxConnectionsPerAddress; });
    loaded = measure(port, request, 200);
  }
  Latency many;
  {
    // Within each host's share: every one of them is taken in.
    testsupport::SlowClientsFromMany trickling(port, 10, 10, 15, slow_head, 3000);
    testsupport::SlowClientsFromMany silent(port, 20, 10, 15, slow_head, 0);
    testsupport::wait_until([&] { return trickling.total(served) + silent.total(served) == 300; });
    many = measure(port, request, 200);
  }
  const auto start = std::chrono::steady_clock::now();
  const size_t together = testsupport::concurrent_requests(port, "127.0.0.1", request, 1000, 60000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto line = [&](const char* beside, const Latency& l) {
    std::printf("  %-32s median %7.3f ms  p99 %7.3f ms  failed %zu  (target: median within 2x idle, %s)\n", beside,
                l.median_ms, l.p99_ms, l.failed, l.median_ms <= 2 * idle.median_ms ? "met" : "NOT met");
  };
  std::printf("%s, 200 requests each:\n", what);
  std::printf("  %-32s median %7.3f ms  p99 %7.3f ms  failed %zu\n", "idle", idle.median_ms, idle.p99_ms, idle.failed);
  line("beside 300 slow clients", loaded);
  line("beside 300 from 20 hosts", many);
  std::printf("  %-32s %zu of 1000 answered in %.2f s\n", "1,000 at once", together, wall);
}

}  // namespace hostilebench
