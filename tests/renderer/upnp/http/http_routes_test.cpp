#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>

#include "renderer/upnp/http_server.h"
#include "renderer/web/setup_page.h"
#include "shared/http/low_priority_queue.h"
#include "tests/renderer/services/avt/fake_neighbours.h"
#include "tests/renderer/upnp/http/test_server.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::write_text;

TEST(HttpRoutes, Images) {
  TempDir dir;
  write_text(dir.file("logo.png"), "PNGDATA");
  write_text(dir.file("a.b.svg"), "<svg/>");
  write_text(dir.file("a..b.png"), "hidden");
  Config cfg;
  cfg.imagesDir = dir.path.string();
  TestServer server{cfg};
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/renderer/images/logo.png", 200, "image/png", "PNGDATA"},
      {"/renderer/images/a.b.svg", 200, "image/svg+xml", "<svg/>"},
      {"/renderer/images/a..b.png", 404, "", ""},
      {"/renderer/images/logo.PNG", 404, nullptr, nullptr},  // the library's own 404
      {"/renderer/images/sub/logo.png", 404, nullptr, nullptr},
      {"/renderer/images/missing.jpg", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = server.client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  }
  // A range request still gets the whole picture, not the library's guess at a range.
  auto ranged = server.client().Get("/renderer/images/logo.png", {{"Range", "bytes=3-100"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, "PNGDATA");
}

// The four icons the description lists are built into the folder imagesDir names by
// default, as PNG pictures of the sizes given.
TEST(HttpRoutes, TheDescribedIconsAreServedFromTheDefaultFolder) {
  Config cfg;
  cfg.imagesDir = std::string(ORVANE_BIN_DIR) + "/images";
  TestServer server{cfg};
  for (uint32_t size : {335u, 240u, 120u, 48u}) {
    const std::string path = "/renderer/images/Orvane-icon-" + std::to_string(size) + ".png";
    SCOPED_TRACE(path);
    auto res = server.client().Get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    const std::string& png = res->body;
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
             uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), size);
    EXPECT_EQ(be32(20), size);
    EXPECT_EQ(png[25], 6);  // RGBA: the tile's rounded corners are transparent
  }
}

// The page built into the program is setup.html byte for byte, served uncached as HTML.
TEST(HttpRoutes, TheSetupPageIsItsFileByteForByte) {
  const std::string file = testsupport::read_text(ORVANE_SOURCE_DIR "/renderer/web/setup.html");
  ASSERT_FALSE(file.empty());
  httplib::Response res;
  serve_setup_page(res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(res.body == file) << "the served page (" << res.body.size() << " bytes) is not setup.html ("
                                << file.size() << " bytes)";
}

// The logo the setup page shows is built beside the icons.
TEST(HttpRoutes, TheSetupPageLogoIsServedFromTheDefaultFolder) {
  const std::string_view page = setup_page_html();
  const size_t at = page.find("id=\"logo\" src=\"");
  ASSERT_NE(at, std::string_view::npos);
  const size_t from = at + 15;
  const std::string path(page.substr(from, page.find('"', from) - from));
  Config cfg;
  cfg.imagesDir = std::string(ORVANE_BIN_DIR) + "/images";
  TestServer server{cfg};
  auto res = server.client().Get(path);
  ASSERT_TRUE(res) << path;
  ASSERT_EQ(res->status, 200) << path;
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->body.substr(0, 3), "\xff\xd8\xff");
}

TEST(HttpRoutes, DescriptionServiceListAndOpenHomeRoutes) {
  RendererServiceLinks saved = renderer_service_links();
  renderer_service_links().description_xml =
      [&](const Config&, const std::string& addr, const std::string& udn, const std::string& name,
          const std::string& type, const std::string& model, const std::string&,
          const std::vector<DescriptionService>& services) {
        std::string text = addr + "|" + udn + "|" + name + "|" + type + "|" + model;
        for (const auto& s : services) text += "|" + s.name + "," + s.basePath + "," + s.serviceId;
        return text;
      };
  renderer_service_links().openhome_scpd = [](const std::string& name) { return "<scpd>" + name + "</scpd>"; };
  renderer_service_links().openhome_dispatch = nullptr;
  for (bool openhome : {false, true}) {
    Config cfg;
    cfg.openHome = openhome;
    cfg.udn = "uuid:1";
    cfg.friendlyName = "Room";
    TestServer server{cfg};
    auto res = server.client().Get("/renderer/description.xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
    std::string expected =
        "127.0.0.1|uuid:1|Room|MediaRenderer|Orvane Lumetra Network Renderer"
        "|AVTransport,/renderer/AVTransport,|RenderingControl,/renderer/RenderingControl,"
        "|ConnectionManager,/renderer/ConnectionManager,";
    if (openhome) {
      for (const char* n : {"Product", "Playlist", "Info", "Time", "Volume"}) {
        expected += std::string("|") + n + ",/renderer/" + n + ",urn:av-openhome-org:serviceId:" + n;
      }
    }
    EXPECT_EQ(res->body, expected);

    auto scpd = server.client().Get("/renderer/Product.xml");
    ASSERT_TRUE(scpd);
    EXPECT_EQ(scpd->status, openhome ? 200 : 404);
    auto control = server.client().Post("/renderer/Playlist", {{"SOAPACTION", "\"x#Read\""}}, "", "text/xml");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->status, openhome ? 500 : 404);  // no playlist service here: a 401 fault
  }
  renderer_service_links() = saved;
}

TEST(HttpRoutes, DescriptionsAndControlRoutesAreServed) {
  Config cfg;
  cfg.udn = "uuid:2";
  TestServer server{cfg};
  struct Case {
    const char* path;
    const char* contains;
  } cases[] = {
      {"/renderer/description.xml", "urn:schemas-upnp-org:device:MediaRenderer:1"},
      {"/renderer/AVTransport.xml", "SetAVTransportURI"},
      {"/renderer/RenderingControl.xml", "SetVolume"},
      {"/renderer/ConnectionManager.xml", "GetProtocolInfo"},
  };
  for (const auto& c : cases) {
    auto res = server.client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"") << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << res->body.substr(0, 300);
  }
  // The ConnectionManager and RenderingControl tables answer through the dispatcher.
  auto cm = server.client().Post(
      "/renderer/ConnectionManager",
      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionIDs\""}}, "",
      "text/xml");
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->status, 200);
  EXPECT_NE(cm->body.find("<ConnectionIDs>0</ConnectionIDs>"), std::string::npos);
  auto rc = server.client().Post(
      "/renderer/RenderingControl",
      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#PrepareForConnection\""}}, "",
      "text/xml");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->status, 500);
  EXPECT_NE(rc->body.find("<errorCode>401</errorCode>"), std::string::npos);
}

// A body above the limit gets 413, and serving goes on.
TEST(HttpRoutes, OversizedBodyIsRefused) {
  TestServer server{Config{}};
  const size_t limit = 100u * 1024 * 1024;
  const std::string head =
      "POST /renderer/AVTransport HTTP/1.1\r\nHost: x\r\nConnection: close\r\nSOAPACTION: \"x#Play\"\r\n"
      "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n";
  const std::string answer = raw_exchange(server.port, head, limit + 1);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
  auto res = server.client().Get("/renderer/nothing");
  ASSERT_TRUE(res);
}

// Control points and browsers keep idle keep-alive connections open; they hold a worker
// each, and a fixed pool of the machine's size would leave the next client waiting for a
// keep-alive time-out.
TEST(HttpRoutes, IdleKeepAliveClientsDoNotStallOthers) {
  TestServer server{Config{}};
  const int idle = static_cast<int>(httpserver::low_priority_base_threads(std::thread::hardware_concurrency())) + 4;
  std::vector<httplib::Client> clients;
  clients.reserve(idle);
  for (int i = 0; i < idle; ++i) {
    clients.emplace_back("127.0.0.1", server.port);
    clients.back().set_keep_alive(true);
    auto res = clients.back().Get("/renderer/nothing");
    ASSERT_TRUE(res);
  }
  const auto start = std::chrono::steady_clock::now();
  auto res = server.client().Get("/renderer/nothing");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_LT(waited, std::chrono::seconds(1));
  for (auto& c : clients) c.stop();
}

// A port that is taken ends the server thread instead of leaving it hanging.
TEST(HttpRoutes, ServerThreadEndsWhenThePortIsTaken) {
  httplib::Server holder;
  const int port = holder.bind_to_any_port("0.0.0.0");
  Config cfg;
  cfg.httpPort = port;
  auto done = std::async(std::launch::async, [&] { renderer_http_server_thread(cfg, "127.0.0.1"); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

namespace {

const char* kGetTransportInfo =
    "POST /renderer/AVTransport HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\nConnection: close\r\n";
const char* kGetTransportInfoBody =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
    "</u:GetTransportInfo></s:Body></s:Envelope>";

std::string get_transport_info() {
  const std::string body = kGetTransportInfoBody;
  return std::string(kGetTransportInfo) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A GetTransportInfo from another control point, checked; how long it took in ms.
double timed_transport_info(int port) {
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = testsupport::exchange_from(port, "127.0.0.2", get_transport_info(), 3000);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("<CurrentTransportState>"), std::string::npos);
  return ms;
}

// 300 connections from one host that trickle a head (or send nothing more) leave another
// control point's GetTransportInfo answered as fast as when idle.
TEST(HttpRoutes, SlowClientsCannotHoldUpAnotherControlPoint) {
  FakeNeighbours fake;
  TestServer server{Config{}};
  auto timed = [&] { return timed_transport_info(server.port); };
  double idle = 0;
  for (int i = 0; i < 20; ++i) idle = std::max(idle, timed());
  testsupport::SlowClients trickling(server.port, 150, "127.0.0.1", "POST /renderer/AVTransport HTTP/1.1\r\n", 3000);
  testsupport::SlowClients silent(server.port, 150, "127.0.0.1", "POST /renderer/AVTransport HTTP/1.1\r\nHost", 0);
  ASSERT_EQ(trickling.connected() + silent.connected(), 300u);
  EXPECT_TRUE(testsupport::wait_until([&] {
    return server.server.connections_served("127.0.0.1") == httpserver::kMaxConnectionsPerAddress;
  }));
  double loaded = 0;
  for (int i = 0; i < 20; ++i) loaded = std::max(loaded, timed());
  // The library alone answered nothing for the whole minute of such a run. The bound
  // leaves room for a loaded machine and stays far below the slow clients' 10 s deadline,
  // the longest they could hold a worker; the speed itself is the benchmark's.
  EXPECT_LT(loaded, 2500.0) << "idle " << idle << " ms";
  std::cout << "GetTransportInfo: slowest idle " << idle << " ms, slowest beside 300 slow clients " << loaded << " ms\n";
}

// 300 connections that never finish their heads, 15 from each of 20 hosts (each within
// its share), hold no worker: another control point is answered within a second.
TEST(HttpRoutes, SlowClientsFromManyHostsHoldNoWorker) {
  FakeNeighbours fake;
  TestServer server{Config{}};
  testsupport::SlowClientsFromMany trickling(server.port, 10, 10, 15, "POST /renderer/AVTransport HTTP/1.1\r\n", 3000);
  testsupport::SlowClientsFromMany silent(server.port, 20, 10, 15, "POST /renderer/AVTransport HTTP/1.1\r\nHost", 0);
  ASSERT_EQ(trickling.connected() + silent.connected(), 300u);
  auto held = [&](const testsupport::SlowClientsFromMany& s) {
    return s.total([&](const std::string& a) { return server.server.connections_served(a); });
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return held(trickling) + held(silent) == 300u; }));
  for (int i = 0; i < 5; ++i) EXPECT_LT(timed_transport_info(server.port), 1000.0);
  EXPECT_EQ(held(trickling) + held(silent), 300u);
}

// A field of /proc/self/status in KiB; -1 when missing.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A control body of 20 MB is refused from its head: the renderer never holds it.
TEST(HttpRoutes, AHugeControlBodyIsRefusedBeforeItIsRead) {
  FakeNeighbours fake;
  TestServer server{Config{}};
  const size_t size = 20u << 20;
  const int fd = testsupport::loopback_connect(server.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak starts again from here
  }
  const long before = status_kib("VmRSS");
  ASSERT_GT(before, 0);
  const std::string head = std::string(kGetTransportInfo) + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  // Sent anyway, as a hostile host would, from a small buffer of our own.
  const std::string piece(65536, 'x');
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), size - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (answer.empty() && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
  const long peak = status_kib("VmHWM");
  EXPECT_LT(peak - before, 8 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
}

TEST(HttpRoutes, HeaderFloodsAreCutOffAndPipelinedRequestsAllAnswered) {
  TestServer server{Config{}};
  const std::string flood = testsupport::header_flood(server.port, 1000, 64u << 20);
  EXPECT_EQ(flood.rfind("HTTP/1.1 431 ", 0), 0u) << flood.substr(0, 200);

  std::string requests;
  for (int i = 0; i < 49; ++i) requests += "GET /renderer/description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  requests += "GET /renderer/description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string answers = testsupport::exchange_from(server.port, "127.0.0.1", requests, 10000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answers.find("HTTP/1.1 200 OK", at + 1))
    ++count;
  EXPECT_EQ(count, 50u);
  EXPECT_LT(seconds, 3.0);  // nothing waits out the keep-alive time-out
}

}  // namespace
