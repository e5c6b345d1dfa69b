// The guard of every state-changing route, the settings view and save with each field's
// rule, and the restarts they end in.
#include <gtest/gtest.h>

#include <chrono>

#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_api.h"
#include "tests/renderer/setup/setup_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/raw_exchange.h"
#include "tests/support/setup_bodies.h"

namespace {

using setuptest::SetupSite;
using testsupport::read_text;

// The answer of both the setup header check and the Host check. The log clear route words its
// header refusal differently.
const char kForbidden[] = "{\"ok\":false,\"message\":\"forbidden\"}";

// curl's status line and body: "<code> <body>".
std::string curl_post(const std::string& url, const std::vector<std::string>& headers) {
  // The write-out option puts the status after the body, separated by a blank. The form would
  // rename the renderer if it got through, which is why the callers compare the ini afterwards.
  std::string cmd = "curl -s -m 10 -o - -w ' %{http_code}' -X POST -d 'friendlyName=Changed' ";
  // Each header is put in single quotes for the shell, so its text must not contain one.
  for (const auto& h : headers) cmd += "-H '" + h + "' ";
  return testsupport::command_output(cmd + "'" + url + "'");
}

TEST_F(SetupSite, EveryPostWithoutTheSetupHeaderOrFromAnotherSiteIsForbidden) {
  const std::string base = "http://" + host();
  const std::string own = "Origin: http://" + host();
  // The header's value must be exactly "1"; other spellings of one or of true do not count. The
  // last four rows send the right header and fail on Origin or Referer alone. The look-alike
  // begins with the page's own origin, so a comparison of prefixes would let it pass.
  const struct {
    std::vector<std::string> headers;
    const char* what;
  } refused[] = {
      {{}, "no header"},
      {{"X-Setup: 0"}, "0"},
      {{"X-Setup: 01"}, "leading zero"},
      {{"X-Setup: 11"}, "two ones"},
      {{"X-Setup: 1.0"}, "decimal"},
      {{"X-Setup: true"}, "word"},
      {{"X-Setup: 1", "Origin: http://evil.example"}, "foreign origin"},
      {{"X-Setup: 1", "Origin: http://" + host() + ".evil.example"}, "look-alike origin"},
      {{"X-Setup: 1", "Origin: null"}, "null origin"},
      {{"X-Setup: 1", "Referer: http://evil.example/page"}, "foreign referer"},
  };
  const char* routes[] = {"/renderer/api/settings", "/renderer/api/regenerate-udn", "/renderer/api/restart",
                          "/renderer/api/updates/refresh", "/renderer/api/updates/mode",
                          "/renderer/api/log/clear"};
  const std::string before = read_text(ini);
  // Every route is tried with every refused set of headers, so a new route that changes state
  // should be added to the list above.
  for (const char* route : routes) {
    const std::string want = std::string(route) == "/renderer/api/log/clear"
                                 ? "{\"ok\":false,\"message\":\"Refused: not from the setup page\"} 403"
                                 : std::string(kForbidden) + " 403";
    for (const auto& c : refused) EXPECT_EQ(curl_post(base + route, c.headers), want) << route << ": " << c.what;
  }
  // One unchanged file and two zero counters cover all the posts above: a refusal must come before
  // any effect, not just give the right status.
  EXPECT_EQ(read_text(ini), before);
  EXPECT_EQ(engine_restarts, 0);
  EXPECT_EQ(whole_restarts, 0);

  // Header names are compared without regard to case; the page's own origin passes.
  EXPECT_EQ(curl_post(base + "/renderer/api/restart", {"x-setup: 1", own}).substr(0, 30),
            "{\"ok\":true,\"engineOnly\":true,\"");
  // Counts only the accepted post, since the refused ones left the counter at 0.
  EXPECT_EQ(engine_restarts, 1);
  // No cross-origin grant on any setup route.
  const std::string head = testsupport::command_output(
      "curl -s -m 10 -D - -o /dev/null -H 'Origin: http://evil.example' " + base + "/renderer/api/settings");
  // Without such a header a browser does not let a script from another site read the settings.
  EXPECT_EQ(head.find("Access-Control"), std::string::npos) << head;

  // A body past the server's limit is refused before any handler runs.
  // The connections of the tables above may still hold this address's places for a moment
  // on a slow machine: ask again until an answer comes.
  std::string big;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The head announces 200000000 bytes but no body follows, so the 413 has to come from the head
  // alone.
  while (big.empty() && std::chrono::steady_clock::now() < until)
    big = raw_exchange(port,
                       "POST /renderer/api/settings HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Setup: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 200000000\r\nConnection: close\r\n\r\n",
                       0);
  // rfind with position 0 tests only the start of the text, here the status line.
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big.substr(0, 200);
  EXPECT_EQ(read_text(ini), before);
}

// A page that rebinds its own name to this machine sends Origin and Host of that name
// alike: the Host alone gives it away, on every route, reads included.
TEST_F(SetupSite, ARebindingHostIsRefusedOnEveryRoute) {
  // Known content in the log shows whether a clear got through in spite of its 403.
  testsupport::write_text(running.logFile, "kept line\n");
  const std::string port_text = std::to_string(port);
  const struct {
    const char* method;
    const char* route;
  } routes[] = {
      {"GET", "/"},           {"GET", "/renderer/setup"},          {"GET", "/renderer/api/status"},
      {"GET", "/renderer/api/events"}, {"GET", "/renderer/api/settings"}, {"GET", "/renderer/api/log"},
      {"GET", "/renderer/api/devices"}, {"GET", "/renderer/api/updates"},
      {"POST", "/renderer/api/settings"}, {"POST", "/renderer/api/restart"},
      {"POST", "/renderer/api/log/clear"}, {"POST", "/renderer/api/updates/refresh"},
  };
  // A foreign name, foreign IPv4 and IPv6 addresses, and a name that merely starts with
  // "localhost". The port is the right one in each case, so only the host part can cause the
  // refusal.
  for (const char* evil : {"evil.example", "192.0.2.7", "[2001:db8::7]", "localhost.evil.example"}) {
    const std::string host_header = std::string(evil) + ":" + port_text;
    // Origin matches Host and the setup header is present, so the other checks would pass and the
    // 403 can come only from the Host check.
    const httplib::Headers headers = {
        {"Host", host_header}, {"Origin", "http://" + host_header}, {"X-Setup", "1"}};
    // GET routes are included because a page under a rebound name could otherwise read the
    // settings and the log as its own.
    for (const auto& r : routes) {
      auto c = client();
      auto res = std::string(r.method) == "GET" ? c.Get(r.route, headers)
                                                : c.Post(r.route, headers, "friendlyName=Changed",
                                                         "application/x-www-form-urlencoded");
      ASSERT_TRUE(res) << r.route;
      EXPECT_EQ(res->status, 403) << host_header << " " << r.method << " " << r.route;
      // The log clear route gives the common body here, not the wording of its own header check.
      EXPECT_EQ(res->body, kForbidden) << r.route;
    }
  }
  EXPECT_EQ(read_text(running.logFile), "kept line\n");
  EXPECT_EQ(engine_restarts, 0);

  // This machine by any of its names passes.
  for (const std::string& own : {"localhost:" + port_text, "127.0.0.1:" + port_text, std::string("127.0.0.1"), "[::1]:" + port_text}) {
    // The port may be left out of Host, and the IPv6 loopback address counts as this machine too.
    auto res = client().Get("/renderer/api/settings", {{"Host", own}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << own;
  }
  // Host and Origin both say localhost, so a page opened under that name can also change things,
  // not only read.
  auto restart = client().Post("/renderer/api/restart",
                               {{"Host", "localhost:" + port_text}, {"Origin", "http://localhost:" + port_text},
                                {"X-Setup", "1"}},
                               "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body.substr(0, 30), "{\"ok\":true,\"engineOnly\":true,\"");
  EXPECT_EQ(engine_restarts, 1);
}

// Setup bodies are small url-encoded forms, refused otherwise before they are read; a
// log clear asked for with no body at all is answered at once.
TEST_F(SetupSite, BodiesAreSmallFormsAndABodilessPostIsAnsweredAtOnce) {
  // Taken before the refused bodies are sent, to show that none of them reached the file.
  const std::string before = read_text(ini);
  testsupport::expect_setup_bodies_refused_from_the_head(port, "/renderer/api/settings");
  EXPECT_EQ(read_text(ini), before);
  testsupport::expect_bodiless_post_answered_at_once(port, "/renderer/api/log/clear", "HTTP/1.1 200 OK");
}

TEST_F(SetupSite, EachInvalidFieldGetsItsMessageAndNothingIsWritten) {
  // Six over the limit of 64. The limit counts UTF-8 bytes: in the table, one two-byte letter and
  // 63 x make 64 characters but 65 bytes, and are refused.
  const std::string name70(70, 'n');
  // Posted values are checked together with the stored ones. The file has ports 8300 and 8301, so
  // httpPort=8301 alone collides with the stored event port. With httpPort=80 the new value is
  // rejected and 8300 stays in force, so eventPort=8300 collides as well and both errors are
  // given. The device name with an encoded line break would otherwise add a logFile line to the
  // ini.
  const struct {
    std::string body;
    std::string errors;  // the "errors" object's members
  } cases[] = {
      {"latencyMs=5", R"("latencyMs":"must be between 10 and 2000")"},
      {"latencyMs=", R"("latencyMs":"must be between 10 and 2000")"},
      {"idleTimeoutSec=-1", R"("idleTimeoutSec":"must be between 0 and 3600")"},
      {"idleTimeoutSec=12x", R"("idleTimeoutSec":"must be between 0 and 3600")"},
      {"idleTimeoutSec=", R"("idleTimeoutSec":"must be between 0 and 3600")"},
      {"engineLogLevel=4", R"("engineLogLevel":"must be between 0 and 3")"},
      {"streamBufMb=2049", R"("streamBufMb":"must be between 1 and 2048")"},
      {"outputBufMb=0", R"("outputBufMb":"must be between 1 and 4096")"},
      {"httpPort=99999999999", R"("httpPort":"must be between 1024 and 65535")"},
      {"httpPort=8301", R"("eventPort":"must differ from the HTTP port")"},
      {"httpPort=9000&eventPort=9000", R"("eventPort":"must differ from the HTTP port")"},
      {"httpPort=80&eventPort=8300", R"("eventPort":"must differ from the HTTP port","httpPort":"must be between 1024 and 65535")"},
      {"maxBitDepth=20", R"("maxBitDepth":"must be Auto, 16, 24 or 32")"},
      {"maxSampleRate=22050", R"("maxSampleRate":"not a supported sample rate")"},
      {"friendlyName=" + name70, R"("friendlyName":"at most 64 characters")"},
      {"friendlyName=%C3%A9" + std::string(63, 'x'), R"("friendlyName":"at most 64 characters")"},
      {"friendlyName=bad%FF%FEname", R"("friendlyName":"must be valid UTF-8 text")"},
      {"outputDevice=", R"("outputDevice":"not a valid device")"},
      {"outputDevice=" + std::string(251, 'd'), R"("outputDevice":"not a valid device")"},
      {"outputDevice=DAC%0D%0AlogFile%3D%2Ftmp%2Fx", R"("outputDevice":"not a valid device")"},
      {"outputDevice=DAC%01", R"("outputDevice":"not a valid device")"},
      {"bindIp=192.168.1.300", R"("bindIp":"must be an IPv4 address, or empty")"},
      {"bindIp=%201.2.3.4", R"("bindIp":"must be an IPv4 address, or empty")"},
      {"latencyMs=5&debug=1&friendlyName=Fine&bindIp=x",
       R"("bindIp":"must be an IPv4 address, or empty","latencyMs":"must be between 10 and 2000")"},
  };
  // The last row also posts valid values for debug and friendlyName. A save is all or nothing, so
  // these must not reach the file either.
  const std::string before = read_text(ini);
  for (const auto& c : cases) {
    auto r = post("/renderer/api/settings", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // All errors are given at once, ordered by field name and not by their order in the form:
    // bindIp comes before latencyMs although latencyMs was posted first.
    EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"Some settings are not valid.\",\"errors\":{" + c.errors + "}}")
        << c.body;
  }
  EXPECT_EQ(read_text(ini), before);
  // Both counters only go up, so a sum of 0 means neither kind of restart took place.
  EXPECT_EQ(engine_restarts + whole_restarts, 0);
}

TEST_F(SetupSite, LenientValuesAreTakenAsThePageMeansThem) {
  // Exactly at the limit. The two control bytes added in its row are dropped before the length is
  // checked, or 66 bytes would be refused.
  const std::string name64(64, 'a');
  // Leniency differs by field. maxBitDepth takes the leading digits of "24bit", while
  // idleTimeoutSec refuses "12x" but allows a blank and a plus sign before the number. A sample
  // rate that is text becomes 0, no cap, while a real number outside the list is refused.
  const struct {
    std::string body;
    std::function<bool(const Config&)> check;
    const char* what;
  } cases[] = {
      {"idleTimeoutSec=0", [](const Config& c) { return c.idleTimeoutSec == 0; }, "0 = never release"},
      {"idleTimeoutSec=%20%2B42", [](const Config& c) { return c.idleTimeoutSec == 42; }, "blank and sign"},
      {"maxSampleRate=abc", [](const Config& c) { return c.maxSampleRate == 0; }, "text rate is no cap"},
      {"maxBitDepth=24bit", [](const Config& c) { return c.maxBitDepth == 24; }, "leading digits"},
      {"friendlyName=" + name64 + "%07%1F", [&](const Config& c) { return c.friendlyName == name64; },
       "control bytes dropped"},
      {"friendlyName=", [](const Config& c) { return c.friendlyName.empty(); }, "empty name"},
      {"bindIp=", [](const Config& c) { return c.bindIp.empty(); }, "automatic address"},
      {"logToFile=0", [](const Config& c) { return c.logFile.empty(); }, "no log"},
  };
  for (const auto& c : cases) {
    // Each save changes the ini, so every row starts again from the running settings.
    ASSERT_TRUE(write_ini(running, ini));
    auto r = post("/renderer/api/settings", c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
    // The check reads the file back, because the reply does not show which value was stored.
    EXPECT_TRUE(c.check(reload_config(ini))) << c.what;
  }
  // A set log path stays when logging is switched on again; none gives the default.
  ASSERT_TRUE(write_ini(running, ini));
  post("/renderer/api/settings", "logToFile=1");
  // The stored path differs from the default one, so this shows that the switch did not overwrite
  // it.
  EXPECT_EQ(reload_config(ini).logFile, dir.file("Quenrick.log"));
  // A copy, so that the running settings the handlers use stay as they are.
  Config no_log = running;
  no_log.logFile.clear();
  ASSERT_TRUE(write_ini(no_log, ini));
  post("/renderer/api/settings", "logToFile=1");
  EXPECT_EQ(reload_config(ini).logFile, dir.file("default/Quenrick.log"));
}

TEST_F(SetupSite, AValidSaveRewritesTheIniInTemplateOrderAndRestartsWhatItMust) {
  // Everything the page posts; only audio settings change: the engine restarts alone.
  const std::string page =
      "friendlyName=&outputDevice=wdmks%3ASpeakers%20(Test%20USB%20DAC)&maxBitDepth=24&nativeBitDepth=0"
      "&maxSampleRate=192000&autoDownsample=1&pinCores=0&enableDoP=1&latencyMs=120&idleTimeoutSec=30"
      "&logToFile=1&debug=0&engineLogLevel=2&streamBufMb=256&outputBufMb=512&httpPort=8300"
      "&eventPort=8301&bindIp=&compatibleProtocolInfo=0&tlsVerify=1&openHome=0";
  // Ports, bindIp and openHome are posted too, with the values they already have. A restart of the
  // whole renderer depends on a changed value, not on a field being present.
  auto r = post("/renderer/api/settings", page);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The link uses the renderer's own address and port, not those this test connected to.
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":true,\"engineError\":\"\","
            "\"restartUrl\":\"http://10.1.2.3:8300/renderer/setup\"}");
  EXPECT_EQ(engine_restarts, 1);
  EXPECT_EQ(whole_restarts, 0);

  Config want = reload_config(ini);  // as written; now built by hand from the defaults
  // The posted device is "wdmks:" and a name. The whole text stays in outputDevice, while the
  // audio settings go into a profile under the name alone.
  Config expect;
  expect.udn = setuptest::kUdn;
  expect.logFile = dir.file("Quenrick.log");
  expect.outputDevice = "wdmks:Speakers (Test USB DAC)";
  expect.idleTimeoutSec = 30;
  expect.engineLogLevel = 2;
  expect.streamBufMb = 256;
  expect.outputBufMb = 512;
  // Expected on the Config and in the profile alike; latency, bit depth, sample rate and DoP are
  // expected in the profile only.
  expect.autoDownsample = true;
  DacSettings p;
  // true stands for the wdmks driver; the settings view shows false as "wasapi".
  p.backendPriority = true;
  p.latencyMs = 120;
  p.maxBitDepth = 24;
  // The form's nativeBitDepth=0.
  p.bitDepthMode = false;
  p.maxSampleRate = 192000;
  p.autoDownsample = true;
  p.enableDoP = true;
  expect.dacProfiles["Speakers (Test USB DAC)"] = p;
  // Compares the whole text, so the order of the keys and the untouched defaults count as well as
  // the values.
  EXPECT_EQ(read_text(ini), render_ini(expect));
  // The save made a profile for the chosen device and no other.
  EXPECT_EQ(want.dacProfiles.size(), 1u);

  // The engine that does not come back: still saved, with its error.
  engine_ok = false;
  // "ok" speaks of the save and "engineOk" of the restart, so the page can tell a stored setting
  // from an engine that failed to start.
  r = post("/renderer/api/settings", "latencyMs=60");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":false,\"engineError\":"
            "\"The audio engine could not start - see the log.\",\"restartUrl\":"
            "\"http://10.1.2.3:8300/renderer/setup\"}");

  // Identity and network settings restart the whole renderer at the saved address.
  for (const std::string body : {"friendlyName=Kitchen", "openHome=1", "httpPort=8310&bindIp=10.9.9.9"}) {
    // The counter runs on through the loop, so each body is measured against its value just before
    // the post.
    const int before = whole_restarts;
    r = post("/renderer/api/settings", body);
    ASSERT_TRUE(r);
    // The reply has no engine members here: "restartUrl" directly follows "ok", which tells the
    // page that the whole renderer goes away.
    EXPECT_EQ(r->body.rfind("{\"ok\":true,\"restartUrl\":", 0), 0u) << body << ": " << r->body;
    EXPECT_EQ(whole_restarts, before + 1) << body;
  }
  // r still holds the last reply. Its link has the port and address just saved, since the old ones
  // stop answering after the restart.
  EXPECT_EQ(r->body, "{\"ok\":true,\"restartUrl\":\"http://10.9.9.9:8310/renderer/setup\"}");
  // The name came from the first of the three posts. The later ones did not mention it, and a
  // field that is not posted keeps its stored value.
  EXPECT_EQ(reload_config(ini).friendlyName, "Kitchen");
}

TEST_F(SetupSite, AnIniThatCannotBeWrittenIsReportedAndKept) {
  // A folder where the temporary file goes: the write fails whoever runs the test.
  std::filesystem::create_directory(ini + ".tmp");
  // The old ini must survive a failed write: the new text goes to the temporary file first, and
  // that step is what fails here.
  const std::string before = read_text(ini);
  auto r = post("/renderer/api/settings", "latencyMs=60");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"Could not write " + ini + "\"}");
  // A new identity goes through the same write and must fail the same way, without a restart under
  // an identity that was not stored.
  r = post("/renderer/api/regenerate-udn", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(read_text(ini), before);
  // A restart after a failed save would only load the old settings again.
  EXPECT_EQ(engine_restarts + whole_restarts, 0);
}

TEST_F(SetupSite, SettingsViewShowsTheFileAndTheRunningIdentityInItsKeyOrder) {
  // The file is given a name of its own, so the reply shows which values come from it:
  // "friendlyName" follows the file, "defaultName" does not. The quotes in both names test the
  // JSON escaping.
  Config file = running;
  file.friendlyName = "From \"file\"";
  file.dacProfiles["default"] = DacSettings{};
  // Shown as "backend":"wasapi" in the profile.
  file.dacProfiles["default"].backendPriority = false;
  ASSERT_TRUE(write_ini(file, ini));
  auto r = client().Get("/renderer/api/settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const std::string log = dir.file("Quenrick.log");
  // The whole body is compared, so a new, renamed or moved member has to be changed here too. In
  // the memory part, buffersMaxMb is what is free less what is kept back: 8000 - 4146 = 3854.
  EXPECT_EQ(r->body,
            "{\"version\":\"0.5.9\",\"configPath\":\"" + ini +
                "\",\"defaultName\":\"Living \\\"Room\\\"\",\"logViewable\":true,\"udn\":\"" +
                setuptest::kUdn + "\",\"defaultLogPath\":\"" + dir.file("default/Quenrick.log") +
                "\",\"service\":false,\"ram\":{\"totalMb\":16384,\"freeMb\":8000,\"keptMb\":4146,"
                "\"buffersMaxMb\":3854,\"minStreamMb\":32,\"minOutputMb\":32,\"engineKnown\":false,"
                "\"engineRunning\":false,\"streamMb\":0,\"outputMb\":0,\"reduced\":false,"
                "\"belowMinimum\":false,\"startError\":\"The audio engine could not start - see the log.\"},"
                "\"settings\":{\"friendlyName\":\"From \\\"file\\\"\",\"outputDevice\":\"default\","
                "\"latencyMs\":50,\"maxBitDepth\":0,\"nativeBitDepth\":true,\"idleTimeoutSec\":3,"
                "\"maxSampleRate\":0,\"autoDownsample\":false,\"pinCores\":false,\"enableDoP\":false,"
                "\"profiles\":{\"default\":{\"backend\":\"wasapi\",\"latencyMs\":50,\"maxBitDepth\":0,"
                "\"nativeBitDepth\":true,\"maxSampleRate\":0,\"autoDownsample\":false,\"enableDoP\":false}},"
                "\"streamBufMb\":512,\"outputBufMb\":1024,\"httpPort\":8300,\"eventPort\":8301,"
                "\"bindIp\":\"\",\"compatibleProtocolInfo\":false,\"tlsVerify\":true,\"openHome\":false,"
                "\"logToFile\":true,\"logFile\":\"" + log + "\",\"debug\":false,\"engineLogLevel\":1}}");

  // A running engine's own buffers count as memory the new sizes may use.
  report.valid = report.started = true;
  // A valid report of a started engine also clears the start error that the first reply carried.
  report.streamMb = 512;
  report.outputMb = 1024;
  report.sizesReduced = true;
  const std::string ram = memory_json();
  // The ceiling rises from 3854 to 5902, by 2048, while the two buffers make 1536 together, so the
  // gain is more than their plain sum.
  EXPECT_NE(ram.find("\"buffersMaxMb\":5902,"), std::string::npos) << ram;
  EXPECT_NE(ram.find("\"reduced\":true,\"belowMinimum\":false,\"startError\":\"\"}"), std::string::npos) << ram;
}

TEST_F(SetupSite, NewIdentityIsWrittenAndAnsweredBeforeTheRestart) {
  auto r = post("/renderer/api/regenerate-udn", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Read from the file and then looked for in the reply, so the page is told the identity that was
  // really stored.
  const std::string udn = reload_config(ini).udn;
  EXPECT_NE(udn, setuptest::kUdn);
  // "uuid:" is 5 characters and the UUID itself 36.
  EXPECT_EQ(udn.size(), 41u);
  EXPECT_EQ(r->body, "{\"ok\":true,\"udn\":\"" + udn +
                         "\",\"restartUrl\":\"http://10.1.2.3:8300/renderer/setup\"}");
  // The identity is announced on the network, so the engine alone is not enough.
  EXPECT_EQ(whole_restarts, 1);

  // The engine restart changes nothing in the file and answers the running port.
  const std::string before = read_text(ini);
  engine_ok = false;
  // An engine that fails to start is still answered with ok and the reason, in the same form as
  // after a save.
  r = post("/renderer/api/restart", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":false,\"engineError\":"
            "\"The audio engine could not start - see the log.\",\"restartUrl\":"
            "\"http://10.1.2.3:8300/renderer/setup\"}");
  EXPECT_EQ(read_text(ini), before);
}

TEST_F(SetupSite, RoutesMatchWholePathsOnly) {
  // The query is cut off before the path is compared, but a trailing slash or an extra letter
  // makes another path. Below updates/ only known action words match, so "later" is found and
  // "reboot" is not.
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 200},
      {"GET", "/setup", 200},
      {"GET", "/renderer/setup?x=1", 200},
      {"GET", "/renderer/setup/", 404},
      {"GET", "/renderer/api/status?t=1700000000000", 200},
      {"GET", "/renderer/api/statusx", 404},
      {"POST", "/renderer/api/updates/later", 200},
      {"POST", "/renderer/api/updates/later/x", 404},
      {"POST", "/renderer/api/updates/", 404},
      {"POST", "/renderer/api/updates/reboot", 404},
      {"PUT", "/renderer/api/settings", 404},  // other methods are the library's to answer
  };
  for (const auto& c : cases) {
    // The setup header is sent with every request, so a wrong path shows as 404 and is not hidden
    // behind the guard's 403. The -X option fixes the method, since -d alone would turn the GET
    // rows into posts.
    const std::string code = testsupport::command_output(
        std::string("curl -s -m 10 -o /dev/null -w '%{http_code}' -X ") + c.method +
        " -H 'X-Setup: 1' -d '' 'http://" + host() + c.path + "'");
    EXPECT_EQ(code, std::to_string(c.status)) << c.method << " " << c.path;
  }
  auto page = client().Get("/renderer/setup");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // A cached page could show old settings after a restart.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->body.rfind("<!doctype html>", 0), 0u);
  // One document: no script or style from anywhere else.
  EXPECT_EQ(page->body.find("<script src"), std::string::npos);
  // Style sheets from outside would come in through a link element.
  EXPECT_EQ(page->body.find("<link"), std::string::npos);
  // Device names and log text reach the page as data; innerHTML would parse such text as markup.
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
}

TEST(ConsoleRestart, CarriesTheVolumeAndMuteOnly) {
  // When the sound is not muted there is no mute option at all, rather than one with a false
  // value.
  EXPECT_EQ(console_restart_arguments(4242, 35, false),
            (std::vector<std::string>{"--wait-pid", "4242", "--volume", "35"}));
  // A volume of 0 is still passed on and is not treated as unset; the mute option is separate from
  // it.
  EXPECT_EQ(console_restart_arguments(7, 0, true),
            (std::vector<std::string>{"--wait-pid", "7", "--volume", "0", "--mute"}));
}

}  // namespace
