/*
 * Feeds the XML reader well-formed, sloppy and broken documents and checks the tree or text it
 * returns. The reader is expected to keep what it could read and to return null only when no root
 * element can be made.
 */
#include <gtest/gtest.h>

#include "server/upnp/xml_reader.h"

namespace {

// A peer's bad references stay as written: no NUL, no invalid UTF-8, no wrong character.
TEST(XmlReader, BadReferencesStayAsWritten) {
  // A NUL, a lone surrogate and a number with letters in it cannot be decoded, so they stay as
  // text. &#233; is valid and becomes the two UTF-8 bytes C3 A9.
  auto doc = xml_parse_document("<r a=\"&#0;x\"><t>&#xD800;|&#12ab;|&#233;&amp;</t></r>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->attributes.at("a"), "&#0;x");
  EXPECT_EQ(xml_child_text(*doc, "t"), "&#xD800;|&#12ab;|\xC3\xA9&");
}

TEST(XmlReader, LocalNames) {
  // The cut is at the first colon, so later ones stay in the name.
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  EXPECT_EQ(xml_local_name("xmlns"), "xmlns");
}

TEST(XmlReader, BuildsTheTreeLeniently) {
  auto doc = xml_parse_document(
      "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x>\n<m:metadata xmlns:m=\"u\" m:id='7' flag bare=x "
      "xmlns=\"d\"><a>x &amp; y</a><c><![CDATA[&amp; <raw>]]></c><d>x <!-- c --> y</d>"
      "<list>\n  <item/>\n</list></m:metadata>trailing");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "metadata");
  // Prefixes are dropped, so xmlns:m becomes "m" and m:id becomes "id". Attributes without a value
  // or without quotes are left out.
  EXPECT_EQ(doc->attributes, (std::map<std::string, std::string>{{"m", "u"}, {"id", "7"}, {"xmlns", "d"}}));
  EXPECT_EQ(xml_child_text(*doc, "a"), "x & y");
  EXPECT_EQ(xml_child_text(*doc, "c"), "&amp; <raw>");
  EXPECT_EQ(xml_child_text(*doc, "d"), "x y");
  const XmlElement* list = xml_child(*doc, "list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->children.size(), 1u);
  // The element's own text keeps the whitespace around its child as it is, whereas xml_child_text
  // above gave a single space where the comment stood between two.
  EXPECT_EQ(list->text, "\n  \n");
  EXPECT_EQ(xml_child(*doc, "missing"), nullptr);
  EXPECT_EQ(xml_child_text(*doc, "missing"), "");
}

TEST(XmlReader, DamagedDocumentsShortenTheTree) {
  // A misspelt end tag closes the innermost element.
  auto a = xml_parse_document("<a><b>1</c>2</a>");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->children.size(), 1u);
  EXPECT_EQ(a->children[0]->text, "1");
  EXPECT_EQ(a->text, "2");
  // Cut off inside.
  auto cut = xml_parse_document("<a><b>1");
  ASSERT_TRUE(cut);
  EXPECT_EQ(xml_child_text(*cut, "b"), "1");
  // A child with an unterminated attribute is dropped and its parent ends there.
  auto attr = xml_parse_document("<a><b/><c x=\"oops><d/></c></a>");
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->children.size(), 1u);
  for (const std::string bad : {"", "   ", "text", "\xEF\xBB\xBF<a/>", "<a x='1'", "<a"})
    EXPECT_FALSE(xml_parse_document(bad)) << bad;
}

TEST(XmlReader, DeepNestingIsBoundedAndLookupsWalkInDocumentOrder) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  // None of the 100,000 elements is closed, so a reader without a depth limit would recurse once
  // for each.
  auto doc = xml_parse_document(deep);  // must not exhaust the stack
  ASSERT_TRUE(doc);
  int depth = 0;
  for (const XmlElement* e = doc.get(); !e->children.empty(); e = e->children[0].get()) ++depth;
  EXPECT_LE(depth, kMaxXmlDepth);

  auto rel = xml_parse_document(
      "<release><recording id='1'><recording id='2'/></recording><track><recording id='3'/></track></release>");
  std::vector<const XmlElement*> found;
  // Matches nested inside other matches are found too, parents before children. The element
  // searched from is not itself a candidate, as the search for "release" shows.
  xml_find_all(*rel, "recording", found);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]->attributes.at("id"), "1");
  EXPECT_EQ(found[1]->attributes.at("id"), "2");
  EXPECT_EQ(found[2]->attributes.at("id"), "3");
  found.clear();
  xml_find_all(*rel, "release", found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(xml_children(*rel, "recording").size(), 1u);
}

}  // namespace
