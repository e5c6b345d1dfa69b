/*
 * Checks the UPnP description documents from two sides: the generated service tables as plain
 * strings, and the same kind of XML fetched through a running HTTP server. The string checks count
 * opening tags and look for exact fragments, so a change of element order or spacing fails them
 * too. The HTTP checks start a ServerTestHttp on a free port and compare the addresses in the
 * answer with the one the client connected to. The last test needs that server alive while a
 * second one tries its port.
 */
#include <gtest/gtest.h>

#include "server/upnp/descriptions.h"
#include "tests/server/upnp/media/server_test_http.h"

namespace {

// Moves on by one character after a match, so overlapping matches count as well. The tags searched
// here cannot overlap, which makes the result the number of elements.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Descriptions, ServiceTablesHaveTheirActionsAndVariables) {
  const std::string cds = content_directory_scpd();
  EXPECT_EQ(count_of(cds, "<action>"), 5u);
  // The blank after the name is part of the pattern: it matches opening tags that carry attributes
  // and passes over closing tags.
  EXPECT_EQ(count_of(cds, "<stateVariable "), 13u);
  EXPECT_NE(cds.find("<action><name>GetSystemUpdateID</name><argumentList><argument><name>Id</name>"
                     "<direction>out</direction><relatedStateVariable>SystemUpdateID</relatedStateVariable>"),
            std::string::npos);
  EXPECT_NE(cds.find("<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType>"),
            std::string::npos);
  const std::string cm = server_connection_manager_scpd();
  EXPECT_EQ(count_of(cm, "<action>"), 3u);
  EXPECT_EQ(count_of(cm, "<stateVariable "), 10u);
  // An action without arguments must leave the list element out altogether rather than write an
  // empty one.
  EXPECT_EQ(server_scpd_xml({{"Bare", {}}}, {}).find("<argumentList>"), std::string::npos);
}

TEST(Descriptions, DeviceDescriptionOverHttp) {
  ServerConfig cfg;
  cfg.friendlyName = "Tom & Jerry <music>";
  cfg.udn = "uuid:0a1b2c3d-0000-4000-8000-000000000001";
  cfg.eventPort = 9401;
  ServerTestHttp http(cfg);
  for (const std::string host : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(host);
    auto c = http.client(host);
    auto res = c.Get("/description.xml", {{"Host", "elsewhere:80"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
    const std::string& x = res->body;
    EXPECT_NE(x.find("<friendlyName>Tom &amp; Jerry &lt;music&gt;</friendlyName>"), std::string::npos);
    EXPECT_NE(x.find("<UDN>uuid:0a1b2c3d-0000-4000-8000-000000000001</UDN>"), std::string::npos);
    EXPECT_NE(x.find("<eventSubURL>http://" + host + ":9401/event/ContentDirectory</eventSubURL>"),
              std::string::npos);
    EXPECT_NE(x.find("<presentationURL>http://" + host + ":" + std::to_string(http.port) + "/setup</presentationURL>"),
              std::string::npos);
    EXPECT_EQ(count_of(x, "<icon>"), 4u);
    EXPECT_NE(x.find("<SCPDURL>/ConnectionManager.xml</SCPDURL><controlURL>/ctl/ConnectionManager</controlURL>"),
              std::string::npos);
    // The document ends at its closing tag, with no newline or stray byte after it.
    EXPECT_EQ(x.back(), '>');

    auto head = c.Head("/description.xml");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), res->get_header_value("Content-Length"));
    EXPECT_TRUE(head->body.empty());
  }
  for (const char* path : {"/ContentDirectory.xml", "/ConnectionManager.xml"}) {
    auto res = http.client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(res->body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scpd ", 0), 0u);
  }
}

// A second server on a taken port must fail to listen, not share the port.
TEST(Descriptions, TakenPortIsNotShared) {
  ServerTestHttp first;
  MediaFastServer second;
  configure_server_http(second);
  EXPECT_FALSE(second.bind_to_port("0.0.0.0", first.port));
  EXPECT_EQ(first.client().Get("/description.xml")->status, 200);
}

}  // namespace
