// Browse over HTTP while hostile clients of the LAN press on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "server/upnp/content_directory.h"
#include "server/upnp/server_http.h"
#include "tests/server/upnp/cds_browse/cds_fixture.h"
#include "tests/server/upnp/media/server_test_http.h"
#include "tests/support/hostile_clients.h"

namespace {

std::string browse_request() {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  return "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class BrowseUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    server_route_links().content_directory = content_directory_dispatch;
    publish_cds_library(make_cds_library().index);
    http = std::make_unique<ServerTestHttp>();
  }
  void TearDown() override {
    http.reset();
    server_route_links().content_directory = nullptr;
  }
  double timed_browse() {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = testsupport::exchange_from(http->port, "127.0.0.2", browse_request(), 3000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("<NumberReturned>"), std::string::npos);
    return ms;
  }
  std::unique_ptr<ServerTestHttp> http;
};

// 300 connections from one host that trickle a head (or send nothing more) leave another
// control point's Browse answered as fast as when idle.
TEST_F(BrowseUnderLoad, SlowClientsCannotHoldUpAnotherControlPoint) {
  double idle = 0;
  for (int i = 0; i < 20; ++i) idle = std::max(idle, timed_browse());
  testsupport::SlowClients trickling(http->port, 150, "127.0.0.1", "POST /ctl/ContentDirectory HTTP/1.1\r\n", 3000);
  testsupport::SlowClients silent(http->port, 150, "127.0.0.1", "POST /ctl/ContentDirectory HTTP/1.1\r\nHost", 0);
  ASSERT_EQ(trickling.connected() + silent.connected(), 300u);
  EXPECT_TRUE(testsupport::wait_until([&] {
    return http->server.connections_served("127.0.0.1") == httpserver::kMaxConnectionsPerAddress;
  }));
  double loaded = 0;
  for (int i = 0; i < 20; ++i) loaded = std::max(loaded, timed_browse());
  // The library alone answered nothing for the whole minute of such a run. The bound
  // leaves room for a loaded machine and stays far below the slow clients' 10 s deadline,
  // the longest they could hold a worker; the speed itself is the benchmark's.
  EXPECT_LT(loaded, 2500.0) << "idle " << idle << " ms";
  std::cout << "Browse: slowest idle " << idle << " ms, slowest beside 300 slow clients " << loaded << " ms\n";
}

// 300 connections that never finish their heads, 15 from each of 20 hosts (each within
// its share), hold no worker: another control point's Browse is answered within a second.
TEST_F(BrowseUnderLoad, SlowClientsFromManyHostsHoldNoWorker) {
  testsupport::SlowClientsFromMany trickling(http->port, 10, 10, 15, "POST /ctl/ContentDirectory HTTP/1.1\r\n", 3000);
  testsupport::SlowClientsFromMany silent(http->port, 20, 10, 15, "POST /ctl/ContentDirectory HTTP/1.1\r\nHost", 0);
  ASSERT_EQ(trickling.connected() + silent.connected(), 300u);
  auto held = [&](const testsupport::SlowClientsFromMany& s) {
    return s.total([&](const std::string& a) { return http->server.connections_served(a); });
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return held(trickling) + held(silent) == 300u; }));
  for (int i = 0; i < 5; ++i) EXPECT_LT(timed_browse(), 1000.0);
  EXPECT_EQ(held(trickling) + held(silent), 300u);
}

// A thousand at once from one control point: none is dropped by a short listen queue,
// and those past its share of connections wait their turn instead of failing.
TEST_F(BrowseUnderLoad, AThousandConcurrentBrowseRequestsAllSucceed) {
  EXPECT_EQ(testsupport::concurrent_requests(http->port, "127.0.0.1", browse_request(), 1000, 30000), 1000u);
}

// A control body past 1 MiB is refused from its head, before any of it is read; one
// within it is read and answered.
TEST_F(BrowseUnderLoad, AControlBodyPastItsLimitIsRefusedFromItsHead) {
  const std::string head = "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nConnection: close\r\n";
  const std::string past = testsupport::exchange_from(
      http->port, "127.0.0.2", head + "Content-Length: " + std::to_string((1u << 20) + 1) + "\r\n\r\n", 3000);
  EXPECT_EQ(past.rfind("HTTP/1.1 413 ", 0), 0u) << past.substr(0, 200);
  timed_browse();
}

TEST_F(BrowseUnderLoad, AHeaderFloodIsCutOff) {
  const std::string flood = testsupport::header_flood(http->port, 1000, 64u << 20);
  EXPECT_EQ(flood.rfind("HTTP/1.1 431 ", 0), 0u) << flood.substr(0, 200);
  timed_browse();
}

}  // namespace
