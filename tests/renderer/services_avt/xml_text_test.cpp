#include "shared/xml/xml_text.h"

#include <gtest/gtest.h>

namespace {

TEST(XmlEscape, ReplacesTheFourMarkupBytesOnly) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f\r\ng"), "a&amp;b&lt;c&gt;d&quot;e'f\r\ng");
}

TEST(XmlUnescape, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"caf&#233;", "caf\xC3\xA9"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#X41;&#65;", "AA"},
      {"&#;", "&#;"},               // no digits
      {"&#12a;", "&#12a;"},         // not a digit of the base
      {"&#x;", "&#x;"},
      {"&amp;amp;", "&amp;"},       // one pass only
      {"a & b", "a & b"},           // a lone ampersand stays
      {"&#0;", "&#0;"},             // NUL would end the text for C readers
      {"&#xD800;", "&#xD800;"},     // a surrogate is not a character
      {"&#x110000;", "&#x110000;"}, // beyond Unicode
      {"&#-5;", "&#-5;"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
}

TEST(XmlElementText, MatchesWholeNamesAndSkipsSelfClosing) {
  EXPECT_EQ(xml_element_text("<dc:titles>x</dc:titles><dc:title>T</dc:title>", "dc:title"), "T");
  EXPECT_EQ(xml_element_text("<dc:title lang=\"en\">T</dc:title>", "dc:title"), "T");
  EXPECT_EQ(xml_element_text("<dc:title/><dc:title>T</dc:title>", "dc:title"), "");
  EXPECT_EQ(xml_element_text("<dc:title>unterminated", "dc:title"), "");
  EXPECT_EQ(xml_element_text("nothing here", "dc:title"), "");
}

TEST(XmlAttribute, RawValueOrEmpty) {
  EXPECT_EQ(xml_attribute(" duration=\"0:03:25\" protocolInfo=\"a&amp;b\"", "protocolInfo"), "a&amp;b");
  EXPECT_EQ(xml_attribute(" duration=\"0:03", "duration"), "");
  EXPECT_EQ(xml_attribute(" size=\"1\"", "duration"), "");
}

TEST(ParseSoapArgs, TakesOnlyPlainArgumentElements) {
  const std::string play =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>";
  auto args = parse_soap_args(play);
  EXPECT_EQ(args, (std::map<std::string, std::string>{{"InstanceID", "0"}, {"Speed", "1"}}));

  // Escaped DIDL-Lite comes back as markup; unescaped markup is taken whole.
  args = parse_soap_args(
      "<CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;dc:title&gt;A&amp;amp;B&lt;/dc:title&gt;&lt;/DIDL-Lite&gt;"
      "</CurrentURIMetaData><Raw><item><x>1</x></item></Raw><Empty></Empty><Self/>");
  EXPECT_EQ(args["CurrentURIMetaData"], "<DIDL-Lite><dc:title>A&amp;B</dc:title></DIDL-Lite>");
  EXPECT_EQ(args["Raw"], "<item><x>1</x></item>");
  EXPECT_EQ(args.count("x"), 0u);
  EXPECT_EQ(args.count("Empty"), 1u);
  EXPECT_EQ(args.count("Self"), 0u);

  // Broken input gives what can be read and never throws.
  EXPECT_TRUE(parse_soap_args("<a><b").empty());
  EXPECT_TRUE(parse_soap_args("").empty());
  EXPECT_EQ(parse_soap_args("<A>1</A><A>2</A>")["A"], "2");
}

}  // namespace
