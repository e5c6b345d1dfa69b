// The checks that keep cover downloads away from this PC and the local network, redirects
// included, with the name resolution put in by the test; and a download through a chain of
// redirects to an address inside a private network namespace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/enrich/web_fetch.h"
#include "server/library/library_state.h"
#include "server/setup/setup_site.h"
#include "server/setup/untagged_routes.h"
#include "server/upnp/server_http.h"
#include "tests/server/enrich/drip_server.h"
#include "tests/server/upnp/media/server_test_http.h"
#include "tests/support/env_skip.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/private_netns.h"

using namespace enrich;

namespace {

// Turns a dotted literal into an address. The parse result is not looked at, so the text passed
// must be a well-formed IPv4 literal.
platform::IpAddress v4(const std::string& text) {
  platform::IpAddress a;
  platform::parse_ipv4_text(text, a.bytes);
  return a;
}
// Writes the listed bytes from the front and leaves the rest as IpAddress makes them, so a short
// list such as {0xfe, 0x80} is enough to name a prefix. There is no bounds check: the list must
// fit into bytes.
platform::IpAddress v6(std::initializer_list<uint8_t> bytes) {
  platform::IpAddress a;
  a.v6 = true;
  size_t i = 0;
  for (uint8_t b : bytes) a.bytes[i++] = b;
  return a;
}

// Puts a table of names in place of real name resolution for as long as the object lives. A name
// outside the table returns false, which is how the "not found" error is reached. The destructor
// sets an empty resolver instead of the previous one, so two of these must not overlap.
struct FakeResolver {
  FakeResolver(std::map<std::string, std::vector<platform::IpAddress>> names) {
    // The map is captured by copy because the callback is called long after the constructor's
    // parameter is gone.
    set_resolver_for_tests([names](const std::string& host, std::vector<platform::IpAddress>& out) {
      auto f = names.find(host);
      if (f == names.end()) return false;
      out = f->second;
      return true;
    });
  }
  ~FakeResolver() { set_resolver_for_tests({}); }
};

TEST(WebFetch, TextCheckOfSchemeAndHost) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"HTTPS://Covers.Example.com/a.jpg", nullptr},
      {"http://100.64.0.1/a.jpg", nullptr},  // refused only after resolution
      {"ftp://example.com/a.jpg", "only http and https addresses"},
      {"file:///etc/passwd", "only http and https addresses"},
      {"http://localhost/a.jpg", "not a public address"},
      {"http://intranet/a.jpg", "not a public address"},
      {"http://10.1.2.3/a.jpg", "not a public address"},
      {"http://172.20.0.1/a.jpg", "not a public address"},
      {"http://192.168.0.5:8080/a.jpg", "not a public address"},
      {"http://169.254.1.1/a.jpg", "not a public address"},
      {"http://127.0.0.1/a.jpg", "not a public address"},
      {"http://[2001:db8::1]/a.jpg", "not a public address"},
      {"http:///a.jpg", "not a public address"},
  };
  for (const auto& c : cases) {
    std::string error;
    // A row without an error text is expected to pass, so the one pointer drives both the result
    // and the message check.
    EXPECT_EQ(check_fetch_url(c.url, error), c.error == nullptr) << c.url;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.url;
    }
  }
}

TEST(WebFetch, EveryResolvedAddressMustBePublic) {
  FakeResolver names({{"good.example.com", {v4("93.184.216.34"), v6({0x26, 0x06, 0x28, 0})}},
                      {"mixed.example.com", {v4("93.184.216.34"), v4("192.168.1.10")}},
                      {"cgnat.example.com", {v4("100.64.0.1")}},
                      {"multicast.example.com", {v4("239.255.255.250")}},
                      {"v6loop.example.com", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
                      {"v6ula.example.com", {v6({0xfd, 0x12})}},
                      {"v6link.example.com", {v6({0xfe, 0x80})}},
                      {"mapped.example.com", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})}},
                      {"nat64.example.com", {v6({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1})}},
                      {"nat64ok.example.com", {v6({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8})}}});
  // The last two rows show that an @ anywhere in the address is refused, even in the path, where
  // it names no user. Both use the host that otherwise passes, so the refusal cannot come from its
  // addresses.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://good.example.com/a.jpg", nullptr},
      {"http://nat64ok.example.com/a.jpg", nullptr},
      {"http://mixed.example.com/a.jpg", "mixed.example.com is on this PC or the local network"},
      {"http://cgnat.example.com/a.jpg", "cgnat.example.com is on this PC or the local network"},
      {"http://multicast.example.com/", "multicast.example.com is on this PC or the local network"},
      {"http://v6loop.example.com/", "v6loop.example.com is on this PC or the local network"},
      {"http://v6ula.example.com/", "v6ula.example.com is on this PC or the local network"},
      {"http://v6link.example.com/", "v6link.example.com is on this PC or the local network"},
      {"http://mapped.example.com/", "mapped.example.com is on this PC or the local network"},
      {"http://nat64.example.com/", "nat64.example.com is on this PC or the local network"},
      {"http://nowhere.example.com/", "no internet (name nowhere.example.com not found)"},
      {"http://user@good.example.com/a.jpg", "addresses with a user name are refused"},
      {"http://good.example.com/a@b.jpg", "addresses with a user name are refused"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(is_public_address(c.url, error), c.error == nullptr) << c.url;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.url;
    }
  }
}

// A relative target replaces what follows the last slash of the current path, after the query is
// dropped: /a/b/page?x=1 with img.jpg gives /a/b/img.jpg. A leading slash keeps scheme and host, a
// leading double slash keeps the scheme alone, and a current address without a path gets a slash
// put in. Dot segments are not collapsed, so a/../b with c stays a/../c.
TEST(WebFetch, RedirectTargetsAndQueryEncoding) {
  struct Case {
    const char* current;
    const char* location;
    const char* result;
  } cases[] = {
      {"http://a.example/a/b/page?x=1", "img.jpg", "http://a.example/a/b/img.jpg"},
      {"http://a.example/a/b/page", "/root.jpg", "http://a.example/root.jpg"},
      {"https://a.example/x", "//cdn.example/y.jpg", "https://cdn.example/y.jpg"},
      {"http://a.example", "y.jpg", "http://a.example/y.jpg"},
      {"http://a.example/p", "http://b.example/q", "http://b.example/q"},
      {"http://a.example/p", "q?next=http://10.0.0.1/", "q?next=http://10.0.0.1/"},  // "://" anywhere: as it is
      {"http://a.example/a/../b", "c", "http://a.example/a/../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_redirect(c.current, c.location), c.result) << c.location;
  // A space becomes %20 and not a plus sign, the marks ~ - . _ stay as they are, and a two-byte
  // UTF-8 letter is written as two escapes with upper-case digits.
  EXPECT_EQ(url_encode("a b\"c:d~-._\xc3\xa9"), "a%20b%22c%3Ad~-._%C3%A9");
  // rfind with position 0 can match at the start alone, so this is a prefix test and leaves the
  // rest of the contact address open.
  EXPECT_EQ(server_user_agent().rfind("Orvane-Audio-Server/0.3.5 ( https://", 0), 0u);
}

// The per-read time-outs never fire while a byte comes every 100 ms: only the deadline of
// the whole exchange ends it, long before the 90 s the server would drip.
TEST(WebFetch, AnExchangeEndsAtItsDeadlineHoweverSlowlyTheAnswerComes) {
  // The first row never sends the blank line that ends the headers, so the exchange hangs in the
  // head. The second completes the head and promises 100000 bytes, which at one byte per 100 ms
  // would take far longer than the test allows.
  const struct {
    const char* what;
    std::string fast;
    std::string dripped;
  } cases[] = {
      {"head", "HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n"},
      {"body", "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, which is read back below for the address.
    DripServer drip("127.0.0.1", 0, c.fast, c.dripped);
    const auto started = std::chrono::steady_clock::now();
    WebResponse r = web_get_follow("http://127.0.0.1:" + std::to_string(drip.port()) + "/ws/2/x", 1500, 1 << 20, {});
    const auto spent = std::chrono::steady_clock::now() - started;
    // An exchange cut short counts as no answer at all: the status is 0 although a 200 line was
    // received, and the body bytes that did arrive are not handed out.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.error, "timed out") << c.what;
    EXPECT_TRUE(r.body.empty()) << c.what;
    EXPECT_LT(spent, std::chrono::seconds(30)) << c.what;
  }
}

// Slow image servers named by any page: each download is cut at the image time-out, only
// a few run at once, and a Browse from another host is answered meanwhile.
TEST(WebFetch, DrippingCoverServersHoldNeitherTheirRequestsNorTheBrowsing) {
  std::string why;
  // This has to come before the address is added and any socket is opened, so that both belong to
  // the private namespace. Where it cannot be entered the test is skipped and the real interfaces
  // stay untouched.
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);
  ASSERT_EQ(std::system("ip addr add 203.0.113.9/32 dev lo"), 0);
  DripServer drip("203.0.113.9", 18091, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9000\r\n\r\n",
                  "x", 1000, 120000);
  FakeResolver names({{"slow.example.com", {v4("203.0.113.9")}}});

  // The smallest library the image route can work with: one track in one album, with the entry,
  // the album's track list and the album order agreeing on id 11 and album 1.
  auto index = std::make_shared<library::Index>();
  library::LibraryEntry t;
  t.id = 11;
  t.parent_id = 1;
  t.path = "/m/Album/01 One.flac";
  t.name = "01 One";
  index->entries[t.id] = t;
  library::Album a;
  a.title = "Album";
  a.folder_path = "/m/Album";
  a.track_ids = {11};
  index->albums[1] = a;
  index->album_order = {1};
  library::publish_snapshot(index);
  install_server_setup_site();
  install_untagged_routes();
  // Browse gets a fixed answer that needs no library, so a late or missing reply can only come
  // from the HTTP side being held up by the covers.
  server_route_links().content_directory = [](const std::string&, const SoapArgMap&, const SoapContext&) {
    return SoapOutArgs{{"Result", "browsed"}};
  };
  auto http = std::make_unique<ServerTestHttp>();
  // The album is named by its track's path in lower case, with the space escaped. Connection:
  // close lets the client read until the server ends the connection.
  const std::string image = "GET /api/untagged/image?album=/m/album/01%20one.flac&src=http://slow.example.com:18091/"
                            "c.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port) +
                            "\r\nConnection: close\r\n\r\n";
  // Sixty downloads from six hosts, each under the per-address cap.
  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> covers;
  for (int host = 2; host < 8; ++host) {
    for (int i = 0; i < 10; ++i) {
      // host is copied because the loop changes it while the tasks run. The references to http and
      // image stay valid: covers is declared after both, so on an early exit its futures, which
      // wait for their tasks, are destroyed first.
      covers.push_back(std::async(std::launch::async, [&, host] {
        const std::string source = "127.0.0." + std::to_string(host);
        const auto started = std::chrono::steady_clock::now();
        std::string answer = testsupport::exchange_from(http->port, source.c_str(), image, 100000);
        return std::make_pair(answer, std::chrono::steady_clock::now() - started);
      }));
    }
  }
  // Waits until the downloads fill the limit, for at most 10 s, so that the Browse below is sent
  // under full load and not before the covers have started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (drip.connections() < kMaxImageFetchesAtOnce && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(drip.connections(), kMaxImageFetchesAtOnce);

  const std::string envelope = "<s:Envelope><s:Body><u:Browse><ObjectID>0</ObjectID></u:Browse></s:Body></s:Envelope>";
  // Sent from an address that asked for no cover, and before any cover result is collected, so it
  // competes with the slow downloads.
  const std::string browse = testsupport::exchange_from(
      http->port, "127.0.0.9",
      "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Type: text/xml\r\n"
      "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope,
      10000);
  EXPECT_EQ(browse.rfind("HTTP/1.1 200", 0), 0u) << browse.substr(0, 200);
  EXPECT_NE(browse.find("<Result>browsed</Result>"), std::string::npos);

  size_t timed_out = 0, busy = 0;
  for (auto& f : covers) {
    const auto [answer, spent] = f.get();
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 200);
    if (answer.find("image not fetched: timed out") != std::string::npos) ++timed_out;
    if (answer.find(std::string("image not fetched: ") + kImageFetchesBusy) != std::string::npos) ++busy;
    // Cut at the 20 s deadline, far from the two minutes the server drips for.
    EXPECT_LT(spent, std::chrono::seconds(60));
  }
  // Together the two counts must cover all sixty answers, so a third way of failing would show up
  // here. The next check is a lower bound because a slot that frees up may be taken by a request
  // still waiting its turn.
  EXPECT_EQ(timed_out + busy, covers.size());
  EXPECT_GE(timed_out, static_cast<size_t>(kMaxImageFetchesAtOnce));
  // The HTTP server goes first, so that no request is running while the links it uses are cleared.
  // Links and snapshot are shared by the whole process and are emptied for the tests that follow.
  http.reset();
  drip.stop();
  server_route_links() = ServerRouteLinks{};
  setup_site_links() = ServerSetupLinks{};
  library::publish_snapshot(std::make_shared<library::Index>());
}

// A server at a public-looking address that exists only inside this test's namespace.
TEST(WebFetch, FollowsRedirectsHopByHopToTheCheckedAddress) {
  std::string why;
  if (!testsupport::enter_private_netns(why)) ORVANE_SKIP_WITHOUT(why);
  // One address that the check accepts and one that it refuses, both reachable inside the
  // namespace.
  ASSERT_EQ(std::system("ip addr add 203.0.113.7/32 dev lo && ip addr add 192.168.77.1/32 dev lo"), 0);
  httplib::Server server;
  // /hop/n redirects down to /hop/0, which leads to the image. From /hop/9 that is nine steps plus
  // the last one, ten redirects in all; /hop/10 needs eleven and goes over the limit.
  server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", n == 0 ? "/image.png" : "/hop/" + std::to_string(n - 1));
  });
  // Sends the Host header back, so the test can see which name the request carried.
  server.Get("/image.png", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("\x89PNG fake " + req.get_header_value("Host"), "image/png");
  });
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>", "text/html"); });
  // Differs from an accepted answer in the capital letter of its type. The body is not the reason
  // for the refusal, since /exact passes with nothing but x characters.
  server.Get("/Page", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "Image/png"); });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // A redirect to a name that looks harmless as text and is refused after resolution. /to-private
  // below uses a literal, which the text check already stops, hence the different wording of the
  // two errors.
  server.Get("/to-lan", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://lan.example.com:18090/image.png");
  });
  server.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://192.168.77.1:18090/image.png");
  });
  // One byte over the limit; /exact sends precisely the limit and passes, so the limit itself is
  // allowed.
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kImageMaxBytes + 1, 'x'), "image/jpeg");
  });
  server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kImageMaxBytes, 'x'), "image/jpeg");
  });
  ASSERT_TRUE(server.bind_to_port("0.0.0.0", 18090));
  std::thread t([&] { server.listen_after_bind(); });
  // The names exist only for the fetch's own checks: an unpinned connection could not find them.
  FakeResolver names({{"covers.example.com", {v4("203.0.113.7")}}, {"lan.example.com", {v4("192.168.77.1")}}});
  struct Case {
    std::string path;
    bool ok;
    const char* error;
  } cases[] = {
      {"/hop/9", true, nullptr},  // ten redirects
      {"/hop/10", false, "too many redirects"},
      {"/page", false, "not an image"},
      {"/Page", false, "not an image"},
      {"/missing", false, "no image there (404)"},
      {"/to-lan", false, "redirected to a refused address (lan.example.com is on this PC or the local network)"},
      {"/to-private", false, "redirected to a refused address (not a public address)"},
      {"/big", false, "answer too large"},
      {"/exact", true, nullptr},
  };
  for (const auto& c : cases) {
    WebResponse r;
    std::string error;
    EXPECT_EQ(fetch_image("http://covers.example.com:18090" + c.path, r, error), c.ok) << c.path << ": " << error;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.path;
    }
    // The Host header must hold the name and port of the address asked for, although the
    // connection goes to the checked numeric address, and it must survive all ten redirects.
    if (c.path == "/hop/9") {
      EXPECT_EQ(r.body, "\x89PNG fake covers.example.com:18090");
    }
    // An answer that is too large is dropped whole, so not even its status 200 is left for the
    // caller.
    if (c.path == "/big") {
      EXPECT_EQ(r.status, 0);
    }
  }
  // stop ends listen_after_bind, without which join would wait for ever; a thread still joinable
  // at the end of its scope would terminate the program.
  server.stop();
  t.join();
}

}  // namespace
