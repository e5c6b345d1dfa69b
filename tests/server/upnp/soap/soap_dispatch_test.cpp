#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "server/upnp/connection_manager.h"
#include "server/upnp/dlna_types.h"
#include "server/upnp/soap_dispatch.h"
#include "tests/server/upnp/media/server_test_http.h"

namespace {

const char* kCmAction = "urn:schemas-upnp-org:service:ConnectionManager:1#";

TEST(SoapActionName, QuotesAndBlanksAreStripped) {
  // The name is what follows the '#', without the closing quote or the blanks after it. A header
  // with no '#' yields an empty name, even when it is a bare action name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "Browse"},
      {"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", "Browse"},
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"  ", "Browse"},
      {"", ""},
      {"Browse", ""},
  };
  for (const auto& [header, name] : cases) EXPECT_EQ(server_soap_action_name(header), name) << header;
}

TEST(SoapBodyValues, ElementsOfTheBody) {
  struct Case {
    std::string body;
    std::string name;
    bool present;
    std::string value;
  };
  // These pin the reader's exact rules. An empty element counts only with a blank before the
  // slash, and prefixed names are not taken as arguments. An element inside another stays in the
  // outer one's value as markup and gets no entry of its own. Of two equal names the later wins,
  // so A gives 2, and an element without a close gives no entry.
  const std::vector<Case> cases = {
      {"<ObjectID>0</ObjectID>", "ObjectID", true, "0"},
      {"<Filter />", "Filter", true, ""},
      {"<Filter/>", "Filter", false, ""},
      {"<u:ObjectID>0</u:ObjectID>", "ObjectID", false, ""},
      {"<SortCriteria>&amp;</SortCriteria>", "SortCriteria", true, "&"},
      {"<Outer><Inner>x</Inner></Outer>", "Inner", false, ""},
      {"<Outer><Inner>x</Inner></Outer>", "Outer", true, "<Inner>x</Inner>"},
      {"<A>1</A><A>2</A>", "A", true, "2"},
      {"<A x=\"1\">v</A>", "A", true, "v"},
      {"<A>never closed", "A", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SoapArgMap values = soap_body_values(c.body);
    auto it = values.find(c.name);
    // Must stop the test on a mismatch, because the iterator is dereferenced below when the entry
    // is expected.
    ASSERT_EQ(it != values.end(), c.present);
    if (c.present) {
      EXPECT_EQ(it->second, c.value);
    }
  }
}

// A body in default-namespace form: the action element is unprefixed and must not hide
// its arguments.
TEST(SoapBodyValues, UnprefixedActionElementIsAWrapper) {
  const std::string body =
      "<s:Envelope><s:Body><Browse xmlns=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
      "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag></Browse></s:Body></s:Envelope>";
  // Naming the action lets the reader step into that element. Without the name, Browse would be
  // read like Outer above, as one value holding the arguments as markup.
  SoapArgMap values = soap_body_values(body, "Browse");
  EXPECT_EQ(values["ObjectID"], "0");
  EXPECT_EQ(values["BrowseFlag"], "BrowseDirectChildren");
  EXPECT_EQ(values.count("Browse"), 0u);
}

TEST(SoapEnvelope, OutArgumentsInOrderAndEscaped) {
  // B before A shows that the given order is kept and not sorted. The apostrophe stays as it is
  // while the other three characters are escaped, and an empty value still gets an opening and a
  // closing tag.
  EXPECT_EQ(server_soap_response_xml("ConnectionManager", "X", {{"B", "<&\"'"}, {"A", ""}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:XResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\"><B>&lt;&amp;&quot;'</B><A></A>"
            "</u:XResponse></s:Body></s:Envelope>\n");
  EXPECT_NE(server_soap_response_xml("S", "Y", {}).find("<u:YResponse xmlns:u=\"urn:schemas-upnp-org:service:S:1\"></u:YResponse>"),
            std::string::npos);
}

TEST(DlnaTypes, ProtocolInfoOfEveryServedType) {
  const std::string list = source_protocol_info();
  EXPECT_EQ(list.rfind("http-get:*:audio/x-flac:DLNA.ORG_OP=01;", 0), 0u);
  // Entries are separated by commas, so the count starts at one: six commas make seven entries.
  size_t entries = 1, pn = 0;
  for (size_t p = list.find(','); p != std::string::npos; p = list.find(',', p + 1)) ++entries;
  for (size_t p = list.find("DLNA.ORG_PN="); p != std::string::npos; p = list.find("DLNA.ORG_PN=", p + 1)) ++pn;
  EXPECT_EQ(entries, 7u);
  EXPECT_EQ(pn, 1u);
  EXPECT_EQ(audio_protocol_info(6), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  // Numbers 0 and 8 lie on either side of the seven types and fall back to the generic type
  // instead of failing.
  EXPECT_EQ(audio_mime_type(0), "application/octet-stream");
  EXPECT_EQ(audio_mime_type(8), "application/octet-stream");
}

class SoapOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One handler serves the whole suite and picks its behaviour by action name: a plain
    // exception, an echo of the context, an echo of the arguments, or a SoapFault for the rest. It
    // captures nothing, so it does not depend on a fixture object.
    server_route_links().content_directory = [](const std::string& action, const SoapArgMap& args,
                                                const SoapContext& ctx) -> SoapOutArgs {
      if (action == "Boom") throw std::runtime_error("went <wrong>");
      if (action == "Where") return {{"Base", ctx.baseUrl}, {"Client", ctx.clientAddress}};
      if (action == "Browse") {
        std::string seen;
        // Joins the arguments in the map's own order, which is by name and not by position in the
        // body. The expected string in the Browse test relies on that.
        for (const auto& [name, value] : args) seen += name + "=" + value + ";";
        return {{"Seen", seen}};
      }
      throw SoapFault("Invalid Action", 401);
    };
  }
  static void TearDownTestSuite() { server_route_links().content_directory = nullptr; }

  // The service name goes into both the path and the SOAPACTION header, so the two agree. The
  // result is empty when the exchange itself fails, which is why callers assert it before reading
  // the status.
  httplib::Result post(const std::string& service, const std::string& action, const std::string& body) {
    return http->client().Post(("/ctl/" + service).c_str(),
                               {{"SOAPACTION", "\"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\""}},
                               body, "text/xml");
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own server and
  // port, stopped again when the object is destroyed.
  std::unique_ptr<ServerTestHttp> http = std::make_unique<ServerTestHttp>();
};

TEST_F(SoapOverHttp, ConnectionInfoAndItsFaults) {
  struct Case {
    std::string body;
    int status;
  };
  // The ID is compared as text, not as a number: 0 passes, but 00 and a 0 with a leading blank are
  // refused. Leaving the argument out is accepted, while sending it empty is not.
  const std::vector<Case> cases = {
      {"<ConnectionID>0</ConnectionID>", 200}, {"", 200},
      {"<ConnectionID>1</ConnectionID>", 500}, {"<ConnectionID>00</ConnectionID>", 500},
      {"<ConnectionID> 0</ConnectionID>", 500}, {"<ConnectionID></ConnectionID>", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post("ConnectionManager", "GetCurrentConnectionInfo", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_NE(res->body.find("<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
                               "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
                               "<Direction>Output</Direction><Status>OK</Status>"),
                std::string::npos);
    } else {
      EXPECT_NE(res->body.find("<errorCode>706</errorCode><errorDescription>Invalid connection reference"),
                std::string::npos);
      EXPECT_FALSE(res->has_header("EXT"));
    }
  }
}

TEST_F(SoapOverHttp, AnswersCarryAnEmptyExtHeaderAndFaultsDoNot) {
  // Both actions get the same body. GetCurrentConnectionIDs succeeds despite the ID 7, and
  // GetCurrentConnectionInfo refuses it, so one request shape yields an answer and a fault.
  // Connection: close makes the server end the connection, so the read finishes without waiting
  // for its time-out.
  auto exchange = [this](const std::string& action) {
    const std::string body = "<ConnectionID>7</ConnectionID>";
    return raw_exchange(http->port, "POST /ctl/ConnectionManager HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                    "SOAPACTION: \"" + std::string(kCmAction) + action + "\"\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string ok = exchange("GetCurrentConnectionIDs");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u);
  // The line break right after the blank proves that the header is present with an empty value.
  EXPECT_NE(ok.find("\r\nEXT: \r\n"), std::string::npos);
  const std::string fault = exchange("GetCurrentConnectionInfo");
  EXPECT_EQ(fault.rfind("HTTP/1.1 500", 0), 0u);
  EXPECT_EQ(fault.find("\r\nEXT:"), std::string::npos);
}

TEST_F(SoapOverHttp, UnknownActionsAndOtherFailures) {
  // Action names are case-sensitive: this spelling is unknown, while GetProtocolInfo further down
  // succeeds.
  auto res = post("ConnectionManager", "getprotocolinfo", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("<errorCode>401</errorCode><errorDescription>Invalid Action</errorDescription>"),
            std::string::npos);
  res = http->client().Post("/ctl/ConnectionManager", "", "text/xml");  // no SOAPACTION
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<errorCode>401</errorCode>"), std::string::npos);

  // An exception that is not a SoapFault becomes error 501 with its own text as the description,
  // and that text must be escaped to keep the XML well formed.
  res = post("ContentDirectory", "Boom", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(res->body.find("<errorCode>501</errorCode><errorDescription>went &lt;wrong&gt;</errorDescription>"),
            std::string::npos);

  res = post("ConnectionManager", "GetProtocolInfo", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<Source>http-get:*:audio/x-flac:"), std::string::npos);
  EXPECT_NE(res->body.find("<Sink></Sink>"), std::string::npos);
  // Control paths take POST only, so a GET finds no route.
  EXPECT_EQ(http->client().Get("/ctl/ConnectionManager")->status, 404);
}

// Each unclosed element once made the reader search the rest of the body for its close:
// 100,000 of them held a worker for minutes. Read in one pass, the Browse is answered
// long before the client gives up.
TEST_F(SoapOverHttp, ABrowseOfManyUnclosedElementsIsAnsweredWithItsArguments) {
  std::string body =
      "<s:Envelope><s:Body><Browse xmlns=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
      "<ObjectID>0</ObjectID>";
  for (int i = 0; i < 100000; ++i) body += "<a>";
  body += "<BrowseFlag>BrowseMetadata</BrowseFlag><Filter /></Browse></s:Body></s:Envelope>";
  httplib::Client client = http->client();
  // Longer than the 5 s the helper sets and than the 30 s limit below, so a slow answer is
  // reported by the time check rather than as a failed request.
  client.set_read_timeout(60, 0);
  const auto started = std::chrono::steady_clock::now();
  auto res = client.Post("/ctl/ContentDirectory",
                         {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body,
                         "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // ObjectID stands before the unclosed elements and the other two after them, so the reader must
  // get past the whole run. The unclosed elements add no entry.
  EXPECT_NE(res->body.find("<Seen>BrowseFlag=BrowseMetadata;Filter=;ObjectID=0;</Seen>"), std::string::npos);
  // The old reader needed minutes for this body; far below that on the most loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(SoapOverHttp, ContextNamesTheConnectionsOwnAddressNotTheHostHeader) {
  auto c = http->client("127.0.0.2");
  auto res = c.Post("/ctl/ContentDirectory",
                    {{"SOAPACTION", "urn:schemas-upnp-org:service:ContentDirectory:1#Where"}, {"Host", "evil.example:1"}},
                    "", "text/xml");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<Base>http://127.0.0.2:" + std::to_string(http->port) + "</Base>"), std::string::npos);
  EXPECT_NE(res->body.find("<Client>127.0.0.1</Client>"), std::string::npos);
}

}  // namespace
