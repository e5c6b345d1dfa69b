#pragma once
#include <cstddef>
#include <string>
#include <vector>

// A small JSON reader and string writer for texts the programs receive (the update
// service's replies, signed manifests, the updater's result file). Strict about structure,
// at most 32 levels deep; strings are UTF-8 byte strings, NUL bytes included.

struct JsonMember;

struct JsonValue {
  enum Kind : int { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };
  int kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;  // in text order, duplicates kept

  bool is_object() const { return kind == kObject; }
  bool is_array() const { return kind == kArray; }
  bool is_string() const { return kind == kString; }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// True when the whole text (white space around it aside) is one JSON value.
bool json_parse(const std::string& text, JsonValue& out);
// One value at `depth` from `pos` (which moves past it); fails deeper than 32.
bool json_parse_value(const std::string& text, size_t& pos, JsonValue& out, int depth);
// A string literal at `pos`, appended to `out`.
bool json_parse_string(const std::string& text, size_t& pos, std::string& out);
void json_skip_spaces(const std::string& text, size_t& pos);

// Lookups on an object: the first member of that name.
const JsonValue* json_find_member(const JsonValue& value, const std::string& key);
bool json_get_bool(const JsonValue& value, const std::string& key, bool fallback);
double json_get_number(const JsonValue& value, const std::string& key, double fallback);
std::string json_get_string(const JsonValue& value, const std::string& key);

// The text as a quoted JSON string: \t \n \r \" \\, other bytes below 0x20 as \u00XX.
std::string json_write_string(const std::string& text);
