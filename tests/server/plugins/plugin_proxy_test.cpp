// The proxy and the plug-in API against a plug-in served in this process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "server/plugins/plugin_proxy.h"
#include "server/plugins/plugin_registry.h"
#include "tests/support/raw_exchange.h"

namespace {

// The "/plugins/" prefix and the id are cut off and the rest goes on with its query, so
// "/plugins/tool/page?x=1" becomes "/page?x=1". A target that ends right after the id leaves
// nothing, and "/" is put in its place because a request line needs a path.
TEST(PluginProxy, ForwardedTargets) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/plugins/tool/", "/"},
      {"/plugins/tool/?x=1", "/?x=1"},
      {"/plugins/tool/page?x=1", "/page?x=1"},
      {"/plugins/tool/a%20b/c", "/a%20b/c"},  // as received, not decoded
      {"/plugins/tool", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::forwarded_target(c.in, "tool"), c.out) << c.in;
}

// One plug-in record in the list, served by an httplib server on a loopback port.
class ProxyFixture : public ::testing::Test {
 protected:
  // The order matters: the plug-in's port has to be bound before it can go into the record, and
  // the record, the API links and the routes are in place before server_ takes its first request.
  // Both ports are bound on the test thread, so they are known before the listening threads start.
  void SetUp() override {
    plugins::reset_plugin_list_for_tests();
    // Room for the hung requests beside the others, whatever the machine's core count.
    plugin_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A forwarded request keeps a worker here for as long as the plug-in's own worker is busy with
    // it, so both servers get a pool of the same size.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The pattern takes any path, so answer() alone decides what a path means.
    plugin_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    plugin_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    plugin_port_ = plugin_.bind_to_any_port("127.0.0.1");
    plugin_thread_ = std::thread([this] { plugin_.listen_after_bind(); });

    record_ = std::make_shared<plugins::Plugin>();
    record_->id = "tool";
    // The markup in the name shows which answers escape it: the HTML page for a plug-in that is
    // starting must, the plain text error must not.
    record_->name = "Tool <i>";
    record_->port = plugin_port_;
    // Thirty-two characters, the length the supervisor's tokens have; the tests look for this
    // value in the echoed headers and send it to the API.
    record_->token = std::string(32, 'a');
    record_->processRunning = true;
    plugins::plugin_list().push_back(record_);

    // A quote and a backslash in the folder names make the JSON answer prove its escaping.
    plugins::plugin_api_links().music_folders = [] {
      return std::vector<std::string>{"/music/a \"b\"", "/music/c\\d"};
    };
    // Runs on a worker of server_, so a test reads rescans_ only once the answer to its request is
    // back.
    plugins::plugin_api_links().request_rescan = [this](const std::vector<std::string>& f) { rescans_.push_back(f); };
    plugins::register_plugin_routes(server_);
    server_port_ = server_.bind_to_any_port("127.0.0.1");
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The hung handlers must be let go first: a listening thread ends only when its workers have
  // finished, so a handler still waiting would block the joins below.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(hang_mutex_);
      release_ = true;
    }
    hang_cv_.notify_all();
    server_.stop();
    plugin_.stop();
    server_thread_.join();
    plugin_thread_.join();
    plugins::reset_plugin_list_for_tests();
    // The rescan callback holds this fixture's address and must not outlive it. It is cleared
    // after the joins, when no worker can still be calling it.
    plugins::plugin_api_links() = {};
  }

  // Plays the plug-in, on the workers of plugin_. The paths are those left after the proxy has cut
  // its prefix; a path without a branch of its own gets an echo of the request, from which the
  // tests read what was really forwarded.
  void answer(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hang") {
      std::unique_lock<std::mutex> lk(hang_mutex_);
      // Counted under the mutex and announced, so a test can wait until a known number of requests
      // is in here. The wait below gives the mutex back, which lets the next request count itself
      // too.
      ++hung_;
      hang_cv_.notify_all();
      // The flag stays set once raised, so a request that comes after the release passes straight
      // through.
      hang_cv_.wait(lk, [this] { return release_; });
      res.set_content("late", "text/plain");
      return;
    }
    if (req.path == "/huge") {
      // One byte over the limit is the smallest answer the proxy has to refuse.
      const size_t size = plugins::kMaxPluginAnswerBytes + 1;
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // One shared block of 1 MiB serves all the calls, so the whole
                                 // answer is never built in memory here. The library calls again
                                 // with the next offset until the size is reached, and the min()
                                 // trims the last piece to what is left.
                                 static const std::string block(1 << 20, 'z');
                                 sink.write(block.data(), std::min(length, block.size()));
                                 return true;
                               });
      return;
    }
    if (req.path == "/login-redirect") {
      res.status = 302;
      res.set_header("Location", "/login");
      return;
    }
    if (req.path == "/relative-redirect") {
      res.status = 302;
      // No leading slash: a browser resolves this against the page it asked for, so it needs no
      // rewriting, unlike "/login" above.
      res.set_header("Location", "other");
      return;
    }
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    if (req.path == "/bare") {
      // Of the three headers set here this is the one the proxy must hold back; the other two have
      // to arrive.
      res.set_header("Set-Cookie", "a=b");
      res.set_header("Cache-Control", "max-age=5");
      res.set_header("Content-Disposition", "attachment");
      // Set directly and not through set_content, so the handler names no Content-Type.
      res.body = "raw";
      return;
    }
    std::string echo = req.method + " " + req.target + "\n";
    // Left out are the headers an HTTP client adds by itself and the LOCAL_ and REMOTE_ entries
    // the server library puts among them. What remains is what the proxy chose to send.
    for (const auto& [k, v] : req.headers)
      if (k != "Host" && k != "User-Agent" && k != "Accept-Encoding" && k != "Content-Length" &&
          k != "Connection" && k.rfind("LOCAL_", 0) != 0 && k.rfind("REMOTE_", 0) != 0)
        echo += k + ": " + v + "\n";
    echo += "body: " + req.body;
    res.set_content(echo, "text/x-echo");
  }

  // A new client for each caller, since one client carries one request at a time and the hung
  // requests must run side by side. A proxy that never answers shows up as an empty result after
  // 10 seconds.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_port_);
    c.set_read_timeout(10);
    return c;
  }

  httplib::Server server_, plugin_;
  std::thread server_thread_, plugin_thread_;
  int server_port_ = 0, plugin_port_ = 0;
  std::shared_ptr<plugins::Plugin> record_;
  std::vector<std::vector<std::string>> rescans_;
  std::mutex hang_mutex_;
  std::condition_variable hang_cv_;
  // This flag and hung_ are read and written only with hang_mutex_ held.
  bool release_ = false;
  int hung_ = 0;
};

TEST_F(ProxyFixture, RedirectsTheBarePathAndForwardsWithTheHeaderRules) {
  auto c = client();
  // Without the closing slash a browser would resolve the page's relative links against
  // "/plugins/", hence the redirect. The query is not carried over. The client does not follow
  // redirects unless told to, so the 302 itself is seen.
  auto r = c.Get("/plugins/tool?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/plugins/tool/");

  // Three headers that must pass, two that must be held back, and a forged token that must give
  // way to the record's own.
  httplib::Headers h = {{"X-Setup", "1"}, {"Accept", "text/html"}, {"Accept-Language", "de"},
                        {"Cookie", "secret=1"}, {"Authorization", "Basic x"}, {"X-Plugin-Token", "forged"}};
  r = c.Get("/plugins/tool/page?x=1", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/x-echo");
  EXPECT_NE(r->body.find("GET /page?x=1\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Plugin-Token: " + std::string(32, 'a')), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("forged"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Setup: 1"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("Accept: text/html"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("Accept-Language: de"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Cookie"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Authorization"), std::string::npos) << r->body;

  r = c.Post("/plugins/tool/form", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  // rfind with position 0 asks whether the body starts with this text.
  EXPECT_EQ(r->body.rfind("POST /form\n", 0), 0u) << r->body;
  EXPECT_NE(r->body.find("\nContent-Type: application/x-www-form-urlencoded\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("body: a=1"), std::string::npos) << r->body;
  // The client library would add a Content-Type of its own.
  std::string raw = raw_exchange(server_port_, "POST /plugins/tool/raw HTTP/1.1\r\nHost: x\r\n"
                                               "Content-Length: 3\r\nConnection: close\r\n\r\nxyz");
  // A body sent without a type is forwarded as application/octet-stream. The line break in front
  // ties the match to the start of a header line in the echo.
  EXPECT_NE(raw.find("\nContent-Type: application/octet-stream\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("body: xyz"), std::string::npos) << raw;
}

// A Location that starts with a slash gets the plug-in's prefix, so "/login" becomes
// "/plugins/tool/login" and the browser stays inside the plug-in.
TEST_F(ProxyFixture, AnswersGoBackWithTheirStatusAndOnlyTheAllowedHeaders) {
  auto c = client();
  struct Case {
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"/plugins/tool/login-redirect", 302, "/plugins/tool/login"},
      {"/plugins/tool/relative-redirect", 302, "other"},
      {"/plugins/tool/missing", 404, ""},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    // A header that is absent reads as an empty string, which is what the 404 case expects.
    EXPECT_EQ(r->get_header_value("Location"), k.location) << k.path;
  }
  auto r = c.Get("/plugins/tool/missing");
  EXPECT_EQ(r->body, "not here");
  r = c.Get("/plugins/tool/bare");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "raw");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=5");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment");
  EXPECT_FALSE(r->has_header("Set-Cookie"));
}

// The steps share one fixture and their order counts: the hung requests are released before the
// large answer is asked for, and the plug-in's server is stopped last because the earlier steps
// need it.
TEST_F(ProxyFixture, UnknownStoppedUnreachableAndBusyPlugins) {
  auto c = client();
  auto r = c.Get("/plugins/nope/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "No such plugin.");
  r = c.Put("/plugins/tool/x", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // no route: the server's own answer

  // Only the flag changes, the plug-in's server still listens. The 503 therefore comes from the
  // record and not from a failed connection.
  record_->processRunning = false;
  r = c.Get("/plugins/tool/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "3");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("Tool &lt;i&gt; is starting&hellip;"), std::string::npos) << r->body;
  record_->processRunning = true;

  // Hung answers hold only a few workers; the next request is turned away at once.
  std::vector<std::future<httplib::Result>> hung;
  for (int i = 0; i < plugins::kMaxForwardedPerPlugin; ++i)
    hung.push_back(std::async(std::launch::async, [this] { return client().Get("/plugins/tool/hang"); }));
  {
    std::unique_lock<std::mutex> lk(hang_mutex_);
    // The limit is reached only when every hung request is inside its handler; asking for the next
    // one earlier could find a free place.
    ASSERT_TRUE(hang_cv_.wait_for(lk, std::chrono::seconds(30), [this] { return hung_ == plugins::kMaxForwardedPerPlugin; }));
  }
  auto b = c.Get("/plugins/tool/page");
  ASSERT_TRUE(b);
  // A plug-in that is starting answers 503 as well, so the body has to tell the two apart.
  const bool busy = b->status == 503 && b->body.find("busy") != std::string::npos;
  EXPECT_TRUE(busy);
  {
    std::lock_guard<std::mutex> lk(hang_mutex_);
    release_ = true;
  }
  hang_cv_.notify_all();
  for (auto& f : hung) {
    // Requests admitted before the limit was reached still get their full answer.
    auto h = f.get();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body, "late");
  }

  // An answer larger than the proxy holds is not passed on half.
  r = c.Get("/plugins/tool/huge");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("larger than the proxy holds"), std::string::npos);

  // With nobody listening on the port the connection fails, which gives a 502 and not the 503 of a
  // record marked as stopped.
  plugin_.stop();
  r = c.Get("/plugins/tool/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(r->body.rfind("Tool <i> did not answer (", 0), 0u) << r->body;
}

// The refused tokens are none, an empty one, a wrong one of the right length and one that is only
// the beginning of the right one, so a comparison by prefix would fail here.
TEST_F(ProxyFixture, ApiNeedsACurrentTokenFromLoopback) {
  auto c = client();
  struct Case {
    const char* token;  // nullptr: none
    bool ok;
  } cases[] = {{nullptr, false}, {"", false}, {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
               {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true}};
  for (const auto& k : cases) {
    httplib::Headers h;
    if (k.token) h.emplace("X-Plugin-Token", k.token);
    auto f = c.Get("/pluginapi/folders", h);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, k.ok ? 200 : 403) << (k.token ? k.token : "none");
    if (k.ok) {
      EXPECT_EQ(f->body, "{\"folders\":[\"/music/a \\\"b\\\"\",\"/music/c\\\\d\"]}");
      EXPECT_EQ(f->get_header_value("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(f->body, "");
    }
    auto s = c.Post("/pluginapi/rescan", h, "", "text/plain");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, k.ok ? 200 : 403);
    EXPECT_EQ(s->body, k.ok ? "{\"ok\":true}" : "");
  }
  // Five requests were posted and one had the right token, so a refused request never reaches the
  // callback. With an empty body the rescan covers both music folders.
  ASSERT_EQ(rescans_.size(), 1u);
  EXPECT_EQ(rescans_[0].size(), 2u);

  // A token drawn anew replaces the old one at once.
  {
    // The token is shared with the server's workers, so it is changed under the list's mutex.
    std::lock_guard<std::mutex> lk(plugins::plugin_mutex());
    record_->token = std::string(32, 'c');
  }
  auto old = c.Get("/pluginapi/folders", {{"X-Plugin-Token", std::string(32, 'a')}});
  EXPECT_EQ(old->status, 403);
  // A client in this process can only come from loopback, so the request is built by hand. The
  // token is right both times and only the address decides.
  httplib::Request req;
  req.remote_addr = "10.1.2.3";
  req.set_header("X-Plugin-Token", std::string(32, 'c'));
  EXPECT_FALSE(plugins::plugin_token_valid(req));
  req.remote_addr = "127.0.0.1";
  EXPECT_TRUE(plugins::plugin_token_valid(req));
}

}  // namespace
