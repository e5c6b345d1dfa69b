/*
 * Exercises the path of a SOAP call from the SOAPACTION header to the bytes of the answer. The
 * first tests call the header parser and the response writer directly. The later ones post over
 * loopback, either to the renderer's real routes with faked neighbours behind them or to a bare
 * server whose action table is a lambda. Player events are state shared by the whole process, so
 * they are drained before each case that looks at them. Fault fields are compared as they stand in
 * the XML, without unescaping.
 */
#include "renderer/upnp/soap_dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "renderer/services/player_events.h"
#include "tests/renderer/services/avt/fake_neighbours.h"
#include "tests/renderer/upnp/http/test_server.h"

namespace {

const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";

// The inner text goes in unescaped and unchecked, so a case can pass a whole action element, a
// partial one or nothing at all.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// Gives an empty string when either tag is missing. The tables rely on this: a successful answer
// has no errorCode, so its expected code and text are simply empty.
std::string between(const std::string& body, const std::string& open, const std::string& close) {
  size_t a = body.find(open);
  size_t b = body.find(close);
  if (a == std::string::npos || b == std::string::npos) return "";
  return body.substr(a + open.size(), b - a - open.size());
}
std::string fault_code(const std::string& body) { return between(body, "<errorCode>", "</errorCode>"); }
std::string fault_text(const std::string& body) {
  return between(body, "<errorDescription>", "</errorDescription>");
}

// Takes events until a take reports none. Without this an event left over from an earlier case
// could satisfy the take that is meant to see the new one.
void drain_events() {
  uint32_t flags = 0;
  while (player_events_take(flags, 0)) {
  }
}

TEST(SoapActionName, FromTheHeader) {
  struct Case {
    const char* header;
    const char* action;
  } cases[] = {
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", "Play"},
      {"urn:schemas-upnp-org:service:AVTransport:1#Play", "Play"},
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"  \t", "Play"},
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"x", ""},
      {"\"urn:schemas-upnp-org:service:AVTransport:1\"", ""},
      {"#", ""},
      {"", ""},
  };
  // The name is what follows the #, with an optional pair of quotes. Blanks after the closing
  // quote are tolerated, but any other text there, such as the x in the fourth case, voids the
  // whole header. A header without a # or with nothing after it gives an empty name, just as an
  // absent header does.
  for (const auto& c : cases) {
    httplib::Request req;
    req.set_header("SOAPACTION", c.header);
    EXPECT_EQ(renderer_soap_action_name(req), c.action) << c.header;
  }
  httplib::Request none;
  EXPECT_EQ(renderer_soap_action_name(none), "");
}

TEST(SoapResponseXml, ArgumentsInByteOrderEscaped) {
  // The arguments are passed as Track, TrackDuration, RelTime, AbsTime and must come out sorted by
  // name. Track precedes TrackDuration because a prefix sorts before the longer name.
  const std::string text = renderer_soap_response_xml(
      "AVTransport", "GetPositionInfo",
      {{"Track", "1"}, {"TrackDuration", "0:01:00"}, {"RelTime", "<&>"}, {"AbsTime", "x"}});
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
            "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<AbsTime>x</AbsTime><RelTime>&lt;&amp;&gt;</RelTime><Track>1</Track>"
            "<TrackDuration>0:01:00</TrackDuration></u:GetPositionInfoResponse>\n</s:Body>\n</s:Envelope>\n");
  // An openHome service gets its own URN domain, so the namespace is chosen from the service name
  // and is not fixed.
  EXPECT_NE(renderer_soap_response_xml("Playlist", "Read", {}).find(
                "xmlns:u=\"urn:av-openhome-org:service:Playlist:1\""),
            std::string::npos);
}

// Good and broken envelopes through the real server and the AVTransport table.
TEST(SoapDispatch, EnvelopeTable) {
  // Declared before the server so that it is destroyed after it: the server's destructor joins the
  // serving thread first, and no request can then meet a fake that is gone.
  FakeNeighbours fake;
  TestServer server{Config{}};
  // Holds the opening quote, the service type and the #. Each case adds the action and the closing
  // quote, as in a + "Play\"".
  const std::string a = std::string("\"") + kAvt + "#";
  struct Case {
    const char* name;
    std::string soapaction;  // empty: no header at all
    std::string body;
    int status;
    std::string code;
    std::string text;
  } cases[] = {
      {"good Play", a + "Play\"",
       envelope("<u:Play xmlns:u=\"" + std::string(kAvt) + "\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Play>"),
       200, "", ""},
      {"no SOAPACTION", "", envelope("<u:Play><InstanceID>0</InstanceID></u:Play>"), 500, "401", "Invalid Action"},
      {"unknown action", a + "Record\"", envelope("<u:Record/>"), 500, "401", "Invalid Action"},
      {"text after the quote", a + "Play\"junk", envelope(""), 500, "401", "Invalid Action"},
      {"malformed XML", a + "SetAVTransportURI\"", "<s:Envelope><s:Body><u:SetAV", 500, "402",
       "Missing CurrentURI"},
      {"body without the action element", a + "SetAVTransportURI\"", envelope(""), 500, "402",
       "Missing CurrentURI"},
      {"empty body", a + "Seek\"", "", 500, "711", "Illegal seek target"},
      {"non-numeric target", a + "Seek\"",
       envelope("<u:Seek><InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>soon</Target></u:Seek>"), 500,
       "711", "Illegal seek target"},
      {"other InstanceID accepted", a + "Stop\"", envelope("<u:Stop><InstanceID>7</InstanceID></u:Stop>"), 200,
       "", ""},
  };
  // Bad bodies are not faults of their own. Cut-off XML and an empty Body both end as the action's
  // own complaint about what it needs: 402 for SetAVTransportURI without CurrentURI, 711 for Seek
  // without a usable target. The header is judged first, so an unusable action name gives 401
  // whatever the body holds. The Stop case leaves the u prefix undeclared and still expects 200.
  for (const auto& c : cases) {
    auto cli = server.client();
    httplib::Headers headers;
    if (!c.soapaction.empty()) headers.emplace("SOAPACTION", c.soapaction);
    auto res = cli.Post("/renderer/AVTransport", headers, c.body, "text/xml; charset=\"utf-8\"");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // httplib keeps headers in a multimap, and get_header_value returns just one of them, so a
    // type set twice would go unnoticed without this count.
    EXPECT_EQ(res->headers.count("Content-Type"), 1u) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"") << c.name;
    EXPECT_EQ(fault_code(res->body), c.code) << c.name;
    EXPECT_EQ(fault_text(res->body), c.text) << c.name;
    if (c.status == 200) {
      // The match starts at the end of the element name, so one string fits PlayResponse and
      // StopResponse alike.
      EXPECT_NE(res->body.find("Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"),
                std::string::npos)
          << c.name;
    }
  }
  // An answer is sent whole even when a range is asked for.
  auto ranged = server.client().Post("/renderer/AVTransport",
                                     {{"SOAPACTION", a + "GetTransportSettings\""}, {"Range", "bytes=5000-6000"}},
                                     envelope(""), "text/xml");
  ASSERT_TRUE(ranged);
  // Plain 200, not the 206 or 416 that HTTP uses for a range that is honoured or cannot be met.
  EXPECT_EQ(ranged->status, 200);
  EXPECT_NE(ranged->body.find("<PlayMode>NORMAL</PlayMode>"), std::string::npos);
  // A success carries "EXT:" with an empty value, a fault does not.
  const std::string head = "POST /renderer/AVTransport HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "SOAPACTION: " + a + "Stop\"\r\nContent-Length: 0\r\n\r\n";
  // Read from the raw bytes because the exact line matters here, including the blank after the
  // colon, and a client library hands over parsed headers.
  EXPECT_NE(raw_exchange(server.port, head).find("\r\nEXT: \r\n"), std::string::npos);
  const std::string bad = "POST /renderer/AVTransport HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "SOAPACTION: " + a + "Nope\"\r\nContent-Length: 0\r\n\r\n";
  const std::string fault = raw_exchange(server.port, bad);
  EXPECT_EQ(fault.substr(0, 12), "HTTP/1.1 500");
  EXPECT_EQ(fault.find("EXT:"), std::string::npos);
  // The renderer keeps serving after all of them.
  auto res = server.client().Get("/renderer/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(SoapDispatch, FaultsAndTheHoldThroughAFakeTable) {
  httplib::Server direct;
  bool held_inside = false;
  const Config cfg;
  // Stands in for a service. It posts an event and at once tries to take it, and held_inside is
  // true if the take got nothing, which shows that events are held back while an action runs. The
  // return type is spelled out because a braced list cannot be deduced as a lambda's result.
  ActionTable table = [&](const Config&, const std::string& action, const std::string&) -> SoapArgs {
    uint32_t flags = 0;
    post_player_event(0x100);
    held_inside = !player_events_take(flags, 0);
    // An ordinary exception has no UPnP code, so it is answered as 501 with its message. A
    // SoapFault brings its own code, here 718. Both messages contain markup characters to show
    // that they are escaped.
    if (action == "Boom") throw std::runtime_error("disk <full> & gone");
    if (action == "Fault") throw SoapFault("Bad <thing>", 718);
    return {{"Value", "a&b"}};
  };
  direct.Post("/t", [&](const httplib::Request& req, httplib::Response& res) {
    renderer_soap_dispatch(req, res, cfg, "AVTransport", table);
  });
  // Binding happens before the thread starts, so the port is known by the time the first client is
  // made.
  int port = direct.bind_to_any_port("127.0.0.1");
  std::thread t([&] { direct.listen_after_bind(); });

  struct Case {
    const char* action;
    int status;
    std::string code, text;
  } cases[] = {{"Boom", 500, "501", "disk &lt;full&gt; &amp; gone"},
               {"Fault", 500, "718", "Bad &lt;thing&gt;"},
               {"Fine", 200, "", ""}};
  for (const auto& c : cases) {
    drain_events();
    httplib::Client cli("127.0.0.1", port);
    // The service type before the # is just x, so these cases depend on the action name alone.
    auto res = cli.Post("/t", {{"SOAPACTION", std::string("\"x#") + c.action + "\""}}, "", "text/xml");
    ASSERT_TRUE(res) << c.action;
    EXPECT_EQ(res->status, c.status) << c.action;
    EXPECT_EQ(fault_code(res->body), c.code) << c.action;
    EXPECT_EQ(fault_text(res->body), c.text) << c.action;
    EXPECT_TRUE(held_inside) << c.action;
    // Once the answer is out the hold is gone and the event can go.
    uint32_t flags = 0;
    EXPECT_TRUE(player_events_take(flags, 2000)) << c.action;
    if (c.status == 200) {
      EXPECT_NE(res->body.find("<Value>a&amp;b</Value>"), std::string::npos);
    }
  }
  while (!direct.is_running()) std::this_thread::yield();
  // httplib ignores stop() on a server that is not running yet. Without the wait above, an early
  // stop would be lost and join() would never return.
  direct.stop();
  t.join();
}

TEST(SoapDispatch, PolledAnswersAreReusedWhileUnchanged) {
  FakeNeighbours fake;
  fake.status.state = 2;
  TestServer server{Config{}};
  auto ask = [&] {
    auto res = server.client().Post(
        "/renderer/AVTransport", {{"SOAPACTION", std::string("\"") + kAvt + "#GetTransportInfo\""}},
        envelope("<u:GetTransportInfo><InstanceID>0</InstanceID></u:GetTransportInfo>"), "text/xml");
    return res ? res->body : std::string("no answer");
  };
  const std::string first = ask();
  EXPECT_EQ(ask(), first);
  EXPECT_NE(first.find("<CurrentTransportState>PLAYING</CurrentTransportState>"), std::string::npos);
  // Changing the state must change the very next answer, so a reused text may not outlive the
  // values it was made from.
  fake.status.state = 3;
  const std::string paused = ask();
  EXPECT_NE(paused, first);
  EXPECT_NE(paused.find("PAUSED_PLAYBACK"), std::string::npos);
  // Asking the cache directly with the values the action reports must give the same text that went
  // out over HTTP.
  EXPECT_EQ(renderer_soap_response_cache("AVTransport", "GetTransportInfo",
                                         {{"CurrentSpeed", "1"},
                                          {"CurrentTransportState", "PAUSED_PLAYBACK"},
                                          {"CurrentTransportStatus", "OK"}}),
            paused);
}

}  // namespace
