// The setup site's API over HTTP: the guard, the open routes and pictures, the settings
// view and save, status, log and the actions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/tags_from_names.h"
#include "server/setup/setup_settings.h"
#include "server/setup/setup_status.h"
#include "server/upnp/content_directory_switches.h"
#include "tests/server/setup/setup_fixture.h"
#include "tests/support/setup_bodies.h"
#include "tests/support/eventually.h"

namespace {

const std::string kForbidden = "{\"ok\":false,\"error\":\"forbidden\"}";

// Anything but "GET" is sent as a POST with a form body; for a GET the body is ignored.
httplib::Result call(httplib::Client& c, const std::string& method, const std::string& path,
                     const httplib::Headers& headers, const std::string& body = "") {
  if (method == "GET") return c.Get(path, headers);
  return c.Post(path, headers, body, "application/x-www-form-urlencoded");
}

// Restarts and change announcements may come after the HTTP answer, so tests poll for them instead
// of checking once.
template <typename F>
bool wait_until(F f, int ms = 5000) {
  return testsupport::eventually(f, ms, 10);
}

TEST(SetupGuard, EveryGuardedRouteRefusesWithoutTheHeaderOrFromAnotherSite) {
  SetupSite site;
  // The settings file is compared as text at the end, so a single refused request that wrote to it
  // would show.
  const std::string before = site.ini();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/updates/refresh"}, {"POST", "/api/updates/install"}, {"POST", "/api/updates/later"},
      {"POST", "/api/updates/mode"},    {"POST", "/api/untagged/savecover"}, {"POST", "/api/untagged/lookup"},
      {"POST", "/api/untagged/reject"}, {"GET", "/api/folders"},          {"GET", "/api/folders?path=/"},
      {"POST", "/api/settings"},        {"POST", "/api/rescan"},          {"POST", "/api/new-identity"},
      {"POST", "/api/restart"},
  };
  // Only the exact value "1" counts, so "01" and "true" fail. The last three sets carry the right
  // header but come from elsewhere; browsers send the Origin "null" for pages without an origin of
  // their own, such as sandboxed frames.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"X-Setup", "0"}},
      {{"X-Setup", "true"}},
      {{"X-Setup", "01"}},
      {{"X-Setup", "2"}},
      {{"X-Setup", "1"}, {"Origin", "http://evil.example"}},
      {{"X-Setup", "1"}, {"Referer", "http://evil.example/page"}},
      {{"X-Setup", "1"}, {"Origin", "null"}},
  };
  auto c = site.client();
  for (const auto& [method, path] : routes) {
    for (const auto& headers : refused) {
      // Port 2000 is in the allowed range and differs from the file's 19600, so a settings request
      // that slipped past the guard would change the file.
      auto r = call(c, method, path, headers, "httpPort=2000&mode=all");
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 403) << method << " " << path;
      EXPECT_EQ(r->body, kForbidden) << path;
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
    // Clearing the log refuses with a message of its own, which keeps it out of the table above.
    auto clear = call(c, "POST", "/api/log/clear", {{"X-Setup", "1"}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(clear->status, 403);
    EXPECT_EQ(clear->body, "{\"ok\":false,\"error\":\"Refused: not from the setup page.\"}");
  }
  EXPECT_EQ(site.ini(), before);
  EXPECT_EQ(site.restarts, 0);
  // The page's own origin passes.
  auto own = c.Get("/api/folders", {{"X-Setup", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(site.port)}});
  EXPECT_EQ(own->status, 200);
}

// A page that rebinds its own name to this machine sends Origin and Host of that name
// alike: the Host alone gives it away, on every page and route, reads included.
TEST(SetupGuard, ARebindingHostIsRefusedOnEveryRoute) {
  SetupSite site;
  const std::string before = site.ini();
  const std::string port = std::to_string(site.port);
  // Pages, pictures and open reads are listed next to the guarded routes, because the Host check
  // comes before the distinction between them.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/"},                 {"GET", "/setup"},          {"GET", "/images/LogoOrvane.jpg"},
      {"GET", "/api/settings"},     {"GET", "/api/status"},     {"GET", "/api/folders?path=/etc"},
      {"GET", "/api/log"},          {"GET", "/api/updates"},    {"GET", "/api/plugins"},
      {"GET", "/api/albumreport"},  {"GET", "/untagged"},       {"GET", "/api/untagged/image?src=/etc/hosts"},
      {"POST", "/api/rescan"},      {"POST", "/api/settings"},  {"POST", "/api/restart"},
      {"POST", "/api/log/clear"},   {"POST", "/api/new-identity"}, {"POST", "/api/untagged/lookup"},
  };
  auto c = site.client();
  // The name is tried with and without the port, followed by two literal addresses with the right
  // port that are not this machine's: neither a matching port nor a numeric address is enough.
  for (const std::string& evil : {"evil.example:" + port, std::string("evil.example"), "10.255.255.254:" + port, "[fe80::99]:" + port}) {
    // Origin agrees with Host and X-Setup is right, so a check that only compares the two would
    // let the request through.
    const httplib::Headers headers = {{"Host", evil}, {"Origin", "http://" + evil}, {"X-Setup", "1"}};
    for (const auto& [method, path] : routes) {
      auto r = call(c, method, path, headers, "httpPort=2000");
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 403) << evil << " " << method << " " << path;
      EXPECT_EQ(r->body, kForbidden) << path;
    }
  }
  EXPECT_EQ(site.ini(), before);
  EXPECT_EQ(site.restarts, 0);
  // "localhost" is accepted as a Host although the connection itself goes to 127.0.0.1.
  auto own = c.Get("/api/folders?path=/", {{"Host", "localhost:" + port}, {"X-Setup", "1"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST(SetupRoutes, OpenRoutesPagesAndPictures) {
  SetupSite site;
  auto c = site.client();
  // These reads are sent without X-Setup and must still answer, though never from a cache.
  for (const char* path : {"/api/settings", "/api/status", "/api/log", "/api/updates", "/api/plugins", "/api/albumreport"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << path;
  }
  EXPECT_EQ(c.Get("/api/plugins")->body, "{\"plugins\":[]}");
  // The status may be read by scripts of other origins; the settings lack this header, so browsers
  // keep them from such scripts.
  EXPECT_EQ(c.Get("/api/status")->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(c.Get("/api/settings")->has_header("Access-Control-Allow-Origin"));
  auto root = c.Get("/"), setup = c.Get("/setup");
  EXPECT_EQ(root->body, setup->body);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(setup->get_header_value("Cache-Control"), "no-store");

  // Reads four bytes as a big-endian number. Each goes through uint8_t first, since a char may be
  // signed and a byte from 0x80 up would then spread ones over the higher bits.
  auto be32 = [](const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  };
  for (int size : {335, 240, 120, 48}) {
    auto r = c.Get("/images/Orvane-icon-" + std::to_string(size) + ".png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=86400");
    // The bytes up to index 23 are read below, so a shorter body has to stop the test here.
    ASSERT_GT(r->body.size(), 24u);
    EXPECT_EQ(r->body.substr(1, 3), "PNG");
    // A PNG has 8 bytes of signature, then 8 of length and type for the IHDR chunk, which puts the
    // width at 16 and the height at 20. For 335 the bytes are 00 00 01 4F, that is 256 + 79.
    EXPECT_EQ(be32(r->body, 16), uint32_t(size));
    EXPECT_EQ(be32(r->body, 20), uint32_t(size));
  }
  auto logo = c.Get("/images/LogoOrvane.jpg");
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(logo->get_header_value("Cache-Control"), "max-age=86400");
  // Baseline: a SOF0 frame of 335 x 335.
  size_t sof = logo->body.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(uint8_t(logo->body[sof + 5]) * 256 + uint8_t(logo->body[sof + 6]), 335);
  EXPECT_EQ(uint8_t(logo->body[sof + 7]) * 256 + uint8_t(logo->body[sof + 8]), 335);
}

TEST(SetupRoutes, JsonStringArray) {
  EXPECT_EQ(json_string_array({}), "[]");
  // Each backslash and each quote inside a string gains one backslash in front of it.
  EXPECT_EQ(json_string_array({"a\\b", "say \"hi\""}), "[\"a\\\\b\",\"say \\\"hi\\\"\"]");
}

TEST(SetupSettings, ViewShowsTheFileWithTheRunningNameAndIdentity) {
  SetupSite site;
  // The file is changed behind the running server's back, so the view has to show where each value
  // comes from.
  testsupport::write_text(site.running.iniPath, "friendlyName=Edited\nhttpPort=20000\nudn=uuid:other\n");
  auto j = site.client().Get("/api/settings")->body;
  // "name" is the running one, "friendlyName" the one now in the file.
  EXPECT_EQ(j.rfind("{\"version\":\"0.3.5\",\"name\":\"Site Test\",\"friendlyName\":\"Edited\",", 0), 0u) << j;
  // The new file has no eventPort and no folder lines: the port falls back to the default 9401,
  // not the running 19601, and the folder list is empty although the server runs with one.
  EXPECT_NE(j.find("\"httpPort\":20000,\"eventPort\":9401,\"bindIp\":\"\",\"folders\":[],"), std::string::npos) << j;
  // The identity shown is the running one, not the file's uuid:other.
  EXPECT_NE(j.find("\"udn\":\"uuid:0000-test\",\"configPath\":"), std::string::npos);
  EXPECT_NE(j.find("\"optionalTags\":[{\"key\":\"composer\",\"label\":"), std::string::npos);
}

TEST(SetupSettings, EveryRefusedFieldGetsItsMessageAndNothingIsWritten) {
  SetupSite site;
  const std::string missing = site.dir.file("missing");
  const std::string a_file = site.dir.file("file.txt");
  // An existing plain file is reported as "not found" too, since only folders count.
  testsupport::write_text(a_file, "x");
  const std::string long_line(10000, 'a');
  std::string thousand;  // a list of 1,000 folders that do not exist
  // About 21,000 bytes before encoding, so the list is well past the 8 KiB limit even though each
  // line is short.
  for (int i = 0; i < 1000; ++i) thousand += "/no/such/folder" + std::to_string(i) + "00\n";
  struct Case {
    httplib::Params form;
    std::string errors;
  };
  // Fields left out of a form keep the file's values, which is why eventPort 19600 clashes with
  // the file's HTTP port. All refused folder lines share one message in the order given, and a
  // carriage return inside a line makes that line refused.
  const std::vector<Case> cases = {
      {{{"httpPort", "80"}}, "{\"httpPort\":\"use a port from 1024 to 65535\"}"},
      {{{"httpPort", ""}}, "{\"httpPort\":\"use a port from 1024 to 65535\"}"},
      {{{"httpPort", "70000"}}, "{\"httpPort\":\"use a port from 1024 to 65535\"}"},
      {{{"eventPort", "abc"}}, "{\"eventPort\":\"use a port from 1024 to 65535\"}"},
      {{{"httpPort", "2000"}, {"eventPort", "2000"}}, "{\"eventPort\":\"must differ from the HTTP port\"}"},
      // A refused HTTP port leaves the file's for the comparison.
      {{{"httpPort", "5"}, {"eventPort", "19600"}},
       "{\"eventPort\":\"must differ from the HTTP port\",\"httpPort\":\"use a port from 1024 to 65535\"}"},
      {{{"bindIp", "192.168.1.300"}}, "{\"bindIp\":\"not an IPv4 address\"}"},
      {{{"bindIp", "nas.local"}}, "{\"bindIp\":\"not an IPv4 address\"}"},
      {{{"logLevel", "3"}}, "{\"logLevel\":\"0, 1 or 2\"}"},
      {{{"logLevel", "-1"}}, "{\"logLevel\":\"0, 1 or 2\"}"},
      {{{"folders", "music\n" + missing + "\n" + a_file + "\n"}},
       "{\"folders\":\"music (not a local path), " + missing + " (not found), " + a_file + " (not found)\"}"},
      {{{"folders", site.dir.file("music") + "\rx"}},
       "{\"folders\":\"" + site.dir.file("music") + "\\rx (not a local path)\"}"},
  };
  auto c = site.client();
  const std::string before = site.ini();
  for (const auto& k : cases) {
    auto r = c.Post("/api/settings", kSetup, k.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The whole body is compared, so an error for a field that was fine would fail as well.
    EXPECT_EQ(r->body, "{\"ok\":false,\"errors\":" + k.errors + "}");
  }
  // Forms past the HTTP library's 8 KiB for url-encoded bodies never reach the check.
  for (const std::string& big : {"/" + long_line, thousand}) {
    auto r = c.Post("/api/settings", kSetup, httplib::Params{{"folders", big}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    std::string refused;
    // The request was stopped by its size, so the parser is called directly: it must cope with the
    // same text, keep no folder and still name what it refused.
    EXPECT_TRUE(parse_folder_lines(big, refused).empty());
    EXPECT_NE(refused.find(" (not found)"), std::string::npos);
  }
  EXPECT_EQ(site.ini(), before);
  EXPECT_EQ(site.restarts, 0);
}

TEST(SetupSettings, ALiveSaveRewritesTheFileInTemplateOrderAndRescans) {
  SetupSite site;
  std::filesystem::create_directories(site.dir.file("more"));
  // The tag views switch belongs to the process, not to this site, so the form asks for the
  // opposite of its current state and the test does not depend on which tests ran before.
  const bool views = tag_views_on();
  const uint32_t id_before = library::system_update_id();
  httplib::Params form = {
      {"folders", site.dir.file("music") + "\n\n  " + site.dir.file("more") + "  \n" + site.dir.file("music")},
      {"tagsOn", "composer,conductor,composer,nonsense"},
      {"tagViews", views ? "0" : "1"},
      {"friendlyName", " Site Test "},
  };
  auto r = site.client().Post("/api/settings", kSetup, form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"rescan\":true}");
  ServerConfig expected = site.running;
  expected.folders = {site.dir.file("music"), site.dir.file("more")};
  expected.tagsOn = {"composer", "conductor"};
  expected.tagViews = !views;
  // The expected text comes from the same renderer, so the check covers each setting the form left
  // alone as well.
  EXPECT_EQ(site.ini(), render_server_ini(expected));
  EXPECT_EQ(library_folders_copy(), expected.folders);
  EXPECT_EQ(tag_views_on(), !views);
  EXPECT_EQ(optional_tags_copy(), (std::set<std::string>{"composer", "conductor"}));
  // One change announcement per changed switch: the tag views and the optional tags.
  EXPECT_TRUE(wait_until([&] { return library::system_update_id() == id_before + 2; }));
  EXPECT_EQ(site.restarts, 0);

  // The same form again changes nothing live.
  r = site.client().Post("/api/settings", kSetup, form);
  EXPECT_EQ(r->body, "{\"ok\":true,\"rescan\":false}");
}

TEST(SetupSettings, AnEmptyFormRewritesTheFileAndTakesAHandEditedFolderList) {
  SetupSite site;
  auto c = site.client();
  // No field is sent and no setting changes, yet the hand-written file of the fixture is replaced
  // by the rendered form.
  EXPECT_EQ(c.Post("/api/settings", kSetup, httplib::Params{})->body, "{\"ok\":true,\"rescan\":false}");
  EXPECT_EQ(site.ini(), render_server_ini(site.running));
  std::filesystem::create_directories(site.dir.file("edited"));
  // The line is added to the file only. The live folder list learns of it when the next save reads
  // the file again and finds a difference, hence the rescan.
  testsupport::write_text(site.running.iniPath, site.ini() + "folder=" + site.dir.file("edited") + "\n");
  EXPECT_EQ(c.Post("/api/settings", kSetup, httplib::Params{})->body, "{\"ok\":true,\"rescan\":true}");
  EXPECT_EQ(library_folders_copy(), (std::vector<std::string>{site.dir.file("music"), site.dir.file("edited")}));
}

TEST(SetupSettings, RestartSettingsAnswerTheNewAddress) {
  struct Case {
    httplib::Params form;
    std::string url;  // with PORT for the request's own port
  };
  // The address is built from the saved settings, not from the port the request came in on: only
  // httpPort and bindIp change it, and the rest keep 19600.
  const std::vector<Case> cases = {
      {{{"friendlyName", "New name"}}, "http://127.0.0.1:19600/setup"},
      {{{"httpPort", "19700"}}, "http://127.0.0.1:19700/setup"},
      {{{"eventPort", "19702"}}, "http://127.0.0.1:19600/setup"},
      {{{"bindIp", "10.1.2.3"}}, "http://10.1.2.3:19600/setup"},
      {{{"logLevel", "2"}}, "http://127.0.0.1:19600/setup"},
      {{{"pinCores", "1"}}, "http://127.0.0.1:19600/setup"},
      {{{"logToFile", "1"}}, "http://127.0.0.1:19600/setup"},
  };
  for (const auto& k : cases) {
    // A new site for each case gives an unchanged file and a restart count that begins at 0.
    SetupSite site;
    auto r = site.client().Post("/api/settings", kSetup, k.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true,\"restartUrl\":\"" + k.url + "\"}");
    // The answer is received first and the restart is counted on its own time, so the count is
    // polled.
    EXPECT_TRUE(wait_until([&] { return site.restarts == 1; }));
  }
  // A file without an identity gets the running one, which is a change: a restart.
  SetupSite site;
  testsupport::write_text(site.running.iniPath, "friendlyName=Site Test\nhttpPort=19600\neventPort=19601\n");
  auto r = site.client().Post("/api/settings", kSetup, httplib::Params{});
  EXPECT_NE(r->body.find("restartUrl"), std::string::npos);
  EXPECT_NE(site.ini().find("udn=uuid:0000-test\n"), std::string::npos);
}

TEST(SetupActions, RescanNewIdentityRestartAndUpdates) {
  SetupSite site;
  auto c = site.client();
  EXPECT_EQ(c.Post("/api/rescan?full=1", kSetup, "", "text/plain")->body, "{\"ok\":true}");
  // Read straight after the answer, so the request for a full scan must already be on record by
  // then.
  EXPECT_TRUE(library::library_status().full);
  // Asking twice must give two different identities, and each request also asks for a restart.
  auto id1 = c.Post("/api/new-identity", kSetup, "", "text/plain");
  auto id2 = c.Post("/api/new-identity", kSetup, "", "text/plain");
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(id1->body.rfind("{\"ok\":true,\"udn\":\"uuid:", 0), 0u);
  EXPECT_NE(id1->body, id2->body);
  EXPECT_NE(id2->body.find(",\"restartUrl\":\"http://127.0.0.1:19600/setup\"}"), std::string::npos);
  // Cuts the identity out of the answer, from "uuid:" up to the quote before restartUrl, and
  // compares it with the file read anew: the second identity has replaced the first.
  EXPECT_EQ(reload_server_settings(site.running.iniPath).udn,
            id2->body.substr(id2->body.find("uuid:"), id2->body.find("\",\"restart") - id2->body.find("uuid:")));
  EXPECT_EQ(c.Post("/api/restart", kSetup, "", "text/plain")->body,
            "{\"ok\":true,\"restartUrl\":\"http://127.0.0.1:19600/setup\"}");
  // Two new identities and one plain restart make three.
  EXPECT_TRUE(wait_until([&] { return site.restarts == 3; }));

  EXPECT_EQ(c.Post("/api/updates/later", kSetup, "", "text/plain")->body,
            "{\"ok\":true,\"message\":\"hidden until the next check\"}");
  // An unknown mode is turned down in the answer's body, while an unknown action further down is a
  // 404.
  EXPECT_EQ(c.Post("/api/updates/mode", kSetup, httplib::Params{{"mode", "weekly"}})->body,
            "{\"ok\":false,\"message\":\"unknown setting\"}");
  EXPECT_EQ(c.Post("/api/updates/rename", kSetup, "", "text/plain")->status, 404);
}

// Setup bodies are small url-encoded forms, refused otherwise before they are read; a
// rescan asked for with no body at all is answered at once.
TEST(SetupActions, BodiesAreSmallFormsAndABodilessPostIsAnsweredAtOnce) {
  SetupSite site;
  const std::string before = site.ini();
  testsupport::expect_setup_bodies_refused_from_the_head(site.port, "/api/settings");
  EXPECT_EQ(site.ini(), before);
  // A POST without a body must not leave the server waiting for one.
  testsupport::expect_bodiless_post_answered_at_once(site.port, "/api/rescan", "HTTP/1.1 200 OK");
}

TEST(SetupActions, LogViewShowsTheTailFromAWholeLine) {
  SetupSite site;
  auto c = site.client();
  // The running record names no log file: the default one, which does not exist.
  auto none = c.Get("/api/log");
  EXPECT_EQ(none->body, "There is no log file (" + server_default_log_path() + ").");
  EXPECT_EQ(none->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  const std::string path = site.dir.file("big.log");
  std::string text;
  // The text has to be longer than kLogViewLimit, or the unsigned subtraction below would wrap
  // around.
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of the log\n";
  testsupport::write_text(path, text);
  std::string tail = read_log_file(path, kLogViewLimit);
  std::string cut = text.substr(text.size() - kLogViewLimit);
  EXPECT_EQ(tail, cut.substr(cut.find('\n') + 1));
  testsupport::write_text(path, "short\nlog\n");
  // A file below the limit comes back whole; its first line is complete and must not be dropped.
  EXPECT_EQ(read_log_file(path, kLogViewLimit), "short\nlog\n");
  testsupport::write_text(path, std::string(100, 'x'));
  // With no newline in the last 10 bytes there is no whole line to start from, so the bytes
  // themselves are returned rather than nothing.
  EXPECT_EQ(read_log_file(path, 10), std::string(10, 'x'));
  // A file that cannot be found gives an empty text, not an error.
  EXPECT_EQ(read_log_file(site.dir.file("nothing"), 10), "");
}

TEST(SetupStatus, KeysInOrderAndOneInstancePerRun) {
  library::LibraryStatus s;
  s.problems = {"no music found in /x"};
  // Instance and subscriber count are passed in, so the full text can be fixed here, including the
  // key order and the six decimals of the seconds.
  EXPECT_EQ(status_json_of(s, 3, "12-34"),
            "{\"instance\":\"12-34\",\"scanning\":false,\"full\":false,\"scanSec\":0.000000,\"lastScanFull\":false,"
            "\"filesSeen\":0,\"tracks\":0,\"folders\":0,\"albums\":0,\"artists\":0,\"tagged\":0,\"embeddedArt\":0,"
            "\"lastScanRead\":0,\"fromCache\":false,\"lastScan\":\"\",\"lastScanSec\":0.000000,\"updateId\":0,"
            "\"subscribers\":3,\"problems\":[\"no music found in /x\"]}");
  // Comparing addresses shows that both calls return the same object, so the value cannot be made
  // anew on each call.
  EXPECT_EQ(&instance_id(), &instance_id());
  EXPECT_NE(instance_id().find('-'), std::string::npos);
  EXPECT_NE(server_status_json().find("{\"instance\":\"" + instance_id() + "\""), std::string::npos);
}

}  // namespace
