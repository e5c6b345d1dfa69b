#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "shared/json/json_value.h"
#include "shared/update/update_files.h"
#include "tests/support/temp_dir.h"

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, AcceptsAndRefusesWholeTexts) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}\n  ", true},  {"{\"a\":1}x", false}, {"[1,]", false},     {"{\"a\":1,}", false},
      {"", false},              {"  \t", false},       {nested(33), true},  {nested(34), false},
      {"[true,false,null]", true}, {"truex", false},   {"[1 2]", false},    {"{\"a\" 1}", false},
      {"\"open", false},        {"\"\\x\"", false},    {"-", true},         {"{}", true},
      {"[\"\\uD800\\u0041\"]", false}, {"\"\\u12\"", false}, {"{,}", false},
  };
  for (const auto& c : cases) {
    JsonValue v;
    EXPECT_EQ(json_parse(c.text, v), c.ok) << c.text;
  }
}

TEST(JsonParse, StringsDecodeEscapesToUtf8) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uDC00\"", "\xED\xB0\x80"},
      {"\"a\tb\"", "a\tb"},
      {"\"\\u0000x\"", std::string("\0x", 2)},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\uD800z\"", "\xED\xA0\x80z"},
  };
  for (const auto& c : cases) {
    JsonValue v;
    ASSERT_TRUE(json_parse(c.text, v)) << c.text;
    EXPECT_EQ(v.kind, JsonValue::kString);
    EXPECT_EQ(v.string, c.bytes) << c.text;
  }
}

TEST(JsonParse, NumbersAreTheLongestValidPrefix) {
  JsonValue v;
  ASSERT_TRUE(json_parse("1e400", v));
  EXPECT_TRUE(std::isinf(v.number));
  ASSERT_TRUE(json_parse("-0", v));
  EXPECT_TRUE(std::signbit(v.number));
  ASSERT_TRUE(json_parse("1.2.3", v));
  EXPECT_EQ(v.number, 1.2);
  ASSERT_TRUE(json_parse("-", v));
  EXPECT_EQ(v.number, 0);
}

TEST(JsonLookups, FirstMemberOfTheRightKind) {
  JsonValue v;
  ASSERT_TRUE(json_parse("{\"a\":1,\"a\":2,\"s\":\"x\",\"b\":true,\"n\":\"5\"}", v));
  ASSERT_EQ(v.members.size(), 5u);
  EXPECT_EQ(json_find_member(v, "a")->number, 1);
  EXPECT_EQ(json_get_string(v, "s"), "x");
  EXPECT_EQ(json_get_string(v, "a"), "");
  EXPECT_TRUE(json_get_bool(v, "b", false));
  EXPECT_FALSE(json_get_bool(v, "s", false));
  EXPECT_EQ(json_get_number(v, "n", 7), 7);
  EXPECT_EQ(json_find_member(v, "missing"), nullptr);
  JsonValue arr;
  ASSERT_TRUE(json_parse("[1]", arr));
  EXPECT_EQ(json_find_member(arr, "a"), nullptr);
}

TEST(JsonWrite, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_write_string("q\"b\\t\t\x01"), "\"q\\\"b\\\\t\\t\\u0001\"");
  EXPECT_EQ(json_write_string("a/b"), "\"a/b\"");
  EXPECT_EQ(json_write_string("\n\r\xC3\xA9"), "\"\\n\\r\xC3\xA9\"");
}

TEST(UpdateFiles, ReadWholeFileHonoursTheLimit) {
  testsupport::TempDir d;
  testsupport::write_text(d.file("exact"), std::string(65536, 'a'));
  testsupport::write_text(d.file("over"), std::string(65537, 'a'));
  testsupport::write_text(d.file("empty"), "");
  std::string out = "stale";
  EXPECT_TRUE(read_whole_file(d.file("exact"), out, 65536));
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_FALSE(read_whole_file(d.file("over"), out, 65536));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(read_whole_file(d.file("empty"), out, 65536));
  EXPECT_FALSE(read_whole_file(d.file("missing"), out, 65536));
  EXPECT_FALSE(read_whole_file(d.path.string(), out, 65536));  // a folder
}

TEST(UpdateFiles, HexLower) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}

}  // namespace
