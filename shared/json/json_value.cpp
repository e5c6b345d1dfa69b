/*
 * Parses JSON by recursive descent into a tree of JsonValue and looks members up in it. The
 * parsing functions share one cursor, pos, which each moves past what it has read; a false return
 * stops the whole parse and leaves the cursor and the output part way. json_parse starts from a
 * cleared value and insists that nothing but white space follows. The getters turn an absent key
 * or a value of another kind into a fallback, so callers need no checks of their own.
 */
#include "shared/json/json_value.h"

#include <cstdlib>
#include <cstring>

#include "shared/text/utf8.h"
#include <locale.h>

#include "shared/setup/setup_http.h"

namespace {

constexpr int kMaxDepth = 32;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_unit(const std::string& text, size_t pos, unsigned& unit) {
  // Needs pos to be at most the text's size, since the unsigned subtraction would wrap otherwise.
  if (text.size() - pos < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(text[pos + i]);
    if (d < 0) return false;
    unit = unit * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// A \u unit as UTF-8; a lone surrogate is written as its own three bytes, not
// replaced, so that a text read and written again keeps it.
void append_unit(std::string& out, unsigned unit) {
  // For example 0xD800 becomes the bytes ED A0 80.
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    append_utf8(out, static_cast<char32_t>(unit));
  }
}

// Moves pos only on a match, so that the caller can try the next word at the same place. A text
// that ends too early simply compares unequal.
bool match_word(const std::string& text, size_t& pos, const char* word) {
  size_t n = std::strlen(word);
  if (text.compare(pos, n, word) != 0) return false;
  pos += n;
  return true;
}

// strtod in the C locale, whatever the process locale is.
double c_strtod(const std::string& digits) {
  // Created once, on first use, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would stop at the point of "1.5".
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return strtod_l(digits.c_str(), nullptr, c_locale);
}

}  // namespace

void json_skip_spaces(const std::string& text, size_t& pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
    ++pos;
}

// Appends to out without clearing it, so the caller passes an empty string for a fresh value.
bool json_parse_string(const std::string& text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= text.size()) return false;
    char e = text[pos++];
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned unit;
        if (!read_unit(text, pos, unit)) return false;
        pos += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && text.size() - pos >= 6 && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          unsigned low;
          if (!read_unit(text, pos + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          pos += 6;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else {
          append_unit(out, unit);
        }
        break;
      }
      default: return false;
    }
  }
  return false;
}

// Expects a fresh JsonValue, because members and elements are appended to what is there. The
// outermost value has depth 0 and each nesting adds one, so the limit bounds the recursion and
// with it the stack a hostile or broken text can use.
bool json_parse_value(const std::string& text, size_t& pos, JsonValue& out, int depth) {
  if (depth > kMaxDepth) return false;
  json_skip_spaces(text, pos);
  if (pos >= text.size()) return false;
  char c = text[pos];
  if (c == '{') {
    out.kind = JsonValue::kObject;
    ++pos;
    json_skip_spaces(text, pos);
    // The empty object is settled before the loop, which demands a key on each round; that is why
    // {"a":1,} fails.
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      json_skip_spaces(text, pos);
      std::string key;
      if (!json_parse_string(text, pos, key)) return false;
      json_skip_spaces(text, pos);
      if (pos >= text.size() || text[pos] != ':') return false;
      ++pos;
      JsonValue member;
      if (!json_parse_value(text, pos, member, depth + 1)) return false;
      out.members.push_back(JsonMember{std::move(key), std::move(member)});
      json_skip_spaces(text, pos);
      if (pos >= text.size()) return false;
      if (text[pos] == ',') { ++pos; continue; }
      if (text[pos] == '}') { ++pos; return true; }
      return false;
    }
  }
  if (c == '[') {
    out.kind = JsonValue::kArray;
    ++pos;
    json_skip_spaces(text, pos);
    if (pos < text.size() && text[pos] == ']') {
      ++pos;
      return true;
    }
    // A comma leads back to a full value, so [1,] fails at the bracket.
    for (;;) {
      JsonValue element;
      if (!json_parse_value(text, pos, element, depth + 1)) return false;
      out.elements.push_back(std::move(element));
      json_skip_spaces(text, pos);
      if (pos >= text.size()) return false;
      if (text[pos] == ',') { ++pos; continue; }
      if (text[pos] == ']') { ++pos; return true; }
      return false;
    }
  }
  if (c == '"') {
    out.kind = JsonValue::kString;
    return json_parse_string(text, pos, out.string);
  }
  if (match_word(text, pos, "true")) {
    out.kind = JsonValue::kBool;
    out.boolean = true;
    return true;
  }
  if (match_word(text, pos, "false")) {
    out.kind = JsonValue::kBool;
    out.boolean = false;
    return true;
  }
  if (match_word(text, pos, "null")) {
    out.kind = JsonValue::kNull;
    return true;
  }
  size_t start = pos;
  if (text[pos] == '-') ++pos;
  // strchr also finds the terminator of its own list, so a NUL byte in the text needs the separate
  // test to end the number.
  while (pos < text.size() && (std::strchr("0123456789+-.eE", text[pos]) != nullptr && text[pos] != '\0'))
    ++pos;
  if (pos == start) return false;
  out.kind = JsonValue::kNumber;
  out.number = c_strtod(text.substr(start, pos - start));
  return true;
}

bool json_parse(const std::string& text, JsonValue& out) {
  // Clears what an earlier parse left, as a reused value would otherwise keep its old members.
  out = JsonValue{};
  size_t pos = 0;
  if (!json_parse_value(text, pos, out, 0)) return false;
  json_skip_spaces(text, pos);
  return pos == text.size();
}

// The pointer leads into value itself and holds only while that object lives unchanged.
const JsonValue* json_find_member(const JsonValue& value, const std::string& key) {
  if (value.kind != JsonValue::kObject) return nullptr;
  for (const auto& m : value.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// No conversion between kinds: the string "true" or the number 1 yields the fallback.
bool json_get_bool(const JsonValue& value, const std::string& key, bool fallback) {
  const JsonValue* m = json_find_member(value, key);
  return m && m->kind == JsonValue::kBool ? m->boolean : fallback;
}

double json_get_number(const JsonValue& value, const std::string& key, double fallback) {
  const JsonValue* m = json_find_member(value, key);
  return m && m->kind == JsonValue::kNumber ? m->number : fallback;
}

// A missing key and an empty string look the same here; use json_find_member to tell them apart.
std::string json_get_string(const JsonValue& value, const std::string& key) {
  const JsonValue* m = json_find_member(value, key);
  return m && m->kind == JsonValue::kString ? m->string : std::string();
}

std::string json_write_string(const std::string& text) { return quote_json(text); }
