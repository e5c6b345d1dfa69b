#include "shared/xml/xml_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shared/text/utf8.h"

namespace {

TEST(XmlEscape, ReplacesTheFourMarkupBytesAndLeavesOutWhatXmlForbids) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f\r\ng\th"), "a&amp;b&lt;c&gt;d&quot;e'f\r\ng\th");
  // A tag with a bell or a unit separator in it still gives readable XML.
  EXPECT_EQ(xml_escape(std::string("Bell\x07Ring\x0b\x1f\x01\0!", 14)), "BellRing!");
  // Every byte value, NUL and UTF-8 bytes too, appended after what the text holds, and
  // nothing written past the end.
  std::string all;
  std::string expected = "head";
  for (int c = 0; c < 256; ++c) {
    all += static_cast<char>(c);
    if (c == '&') expected += "&amp;";
    else if (c == '<') expected += "&lt;";
    else if (c == '>') expected += "&gt;";
    else if (c == '"') expected += "&quot;";
    else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') expected += static_cast<char>(c);
  }
  std::string out = "head";
  xml_escape_append(out, all);
  EXPECT_EQ(out, expected);
  xml_escape_append(out, "");
  EXPECT_EQ(out, expected);
}

// The one decoder of entities for both programs: what a peer writes either becomes the
// character it names or stays as written, and never becomes a NUL or invalid UTF-8.
TEST(XmlUnescape, Table) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"caf&#233;", "caf\xC3\xA9"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#x800;", "\xE0\xA0\x80"},
      {"&#X41;&#65;&#x41;&#0065;", "AAAA"},
      {"&#;", "&#;"},               // no digits
      {"&#x;", "&#x;"},
      {"&#12a;", "&#12a;"},         // not a digit of the base
      {"&#12ab;", "&#12ab;"},
      {"&#65", "&#65"},             // no ";"
      {"&#x41 ;", "&#x41 ;"},
      {"&amp;amp;", "&amp;"},       // one pass only
      {"&amp", "&amp"},
      {"&nbsp;", "&nbsp;"},         // not one of the five
      {"a & b", "a & b"},           // a lone ampersand stays
      {"&#0;", "&#0;"},             // NUL would end the text for C readers
      {"&#x0;", "&#x0;"},
      {"&#xD800;", "&#xD800;"},     // a surrogate is not a character
      {"&#57343;", "&#57343;"},     // U+DFFF
      {"&#x110000;", "&#x110000;"}, // beyond Unicode
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},  // never wraps round
      {"&#-5;", "&#-5;"},
      {"&#&#&#65;", "&#&#A"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
}

TEST(AppendUtf8, EncodesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t cp;
    std::string out;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.out) << std::hex << static_cast<uint32_t>(c.cp);
  }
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
  EXPECT_EQ(parse_soap_args("<A><A>1</A>x</A><B>2</B>"),
            (std::map<std::string, std::string>{{"A", "<A>1"}, {"B", "2"}}));
  EXPECT_EQ(parse_soap_args("<A>1</A ><A>2</A>")["A"], "1</A ><A>2");
  EXPECT_EQ(parse_soap_args("<A><B>1</B></A><B>2</B>")["B"], "2");
}

// A body of many unclosed elements is read in one pass: searching the rest of the body
// for each one's close took over 20 s for 100,000 of them and held a server thread.
TEST(ParseSoapArgs, UnclosedElementsCannotHoldAThread) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "<a" + std::to_string(i % 5000) + ">";
  body += "<Last>yes</Last>";
  const auto start = std::chrono::steady_clock::now();
  const auto args = parse_soap_args(body);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(args, (std::map<std::string, std::string>{{"Last", "yes"}}));
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
