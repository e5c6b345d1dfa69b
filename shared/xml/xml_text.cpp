#include "shared/xml/xml_text.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/text/utf8.h"

namespace {

constexpr uint64_t kMaxCodePoint = 0x10FFFF;

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Reads a numeric reference whose text starts at `pos` (just past "&#"): an optional x,
// one or more digits of the base, then ";". On success `end` is the index past the ";".
// NUL, surrogates and values past U+10FFFF would become invalid UTF-8, so they count as
// not a reference and stay as written. The scan stops at the first non-digit, so a text
// full of "&#" without ";" is still read in one pass.
bool read_reference(const std::string& text, size_t pos, size_t& end, char32_t& cp) {
  int base = 10;
  if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
    base = 16;
    ++pos;
  }
  const size_t first = pos;
  uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const int d = digit_value(text[pos], base);
    if (d < 0) break;
    value = value * base + static_cast<uint64_t>(d);
    if (value > kMaxCodePoint) value = kMaxCodePoint + 1;  // stays out of range, never wraps
  }
  if (pos == first || pos >= text.size() || text[pos] != ';') return false;
  if (value == 0 || value > kMaxCodePoint) return false;
  if (value >= 0xD800 && value <= 0xDFFF) return false;
  cp = static_cast<char32_t>(value);
  end = pos + 1;
  return true;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_tag_name(char c) {
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/';
}

}  // namespace

namespace {

// What each byte becomes, padded to eight bytes so that every byte is written with one
// fixed-size copy and no branch: a Browse answer escapes its whole DIDL text, markup
// every few bytes, and a byte-by-byte append of it cost more than building it.
struct EscapeTable {
  char text[256][8];
  uint8_t length[256];
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      std::memset(text[c], 0, 8);
      text[c][0] = static_cast<char>(c);
      length[c] = 1;
    }
    const auto set = [this](unsigned char c, const char* entity) {
      std::memcpy(text[c], entity, std::strlen(entity));
      length[c] = static_cast<uint8_t>(std::strlen(entity));
    };
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    // Control bytes other than tab, LF and CR may not appear in XML, not even as
    // references: a tag that holds one would make the whole answer unreadable, so they
    // are left out.
    for (int c = 0; c < 0x20; ++c)
      if (xml_forbidden_byte(static_cast<char>(c))) length[c] = 0;
  }
};

const EscapeTable& escape_table() {
  static const EscapeTable table;
  return table;
}

}  // namespace

void xml_escape_append(std::string& out, std::string_view text) {
  const EscapeTable& t = escape_table();
  size_t size = 0;
  for (char c : text) size += t.length[static_cast<unsigned char>(c)];
  const size_t at = out.size();
  out.resize(at + size + 8);  // room for the last fixed-size copy
  char* p = out.data() + at;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    std::memcpy(p, t.text[u], 8);
    p += t.length[u];
  }
  out.resize(at + size);
}

void xml_element_append(std::string& out, std::string_view name, std::string_view value, std::string_view attributes) {
  out += '<';
  out += name;
  out += attributes;
  out += '>';
  xml_escape_append(out, value);
  out += "</";
  out += name;
  out += '>';
}

std::string xml_escape(const std::string& text) {
  std::string out;
  xml_escape_append(out, text);
  return out;
}

std::string xml_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    if (text.compare(i, 4, "&lt;") == 0) { out += '<'; i += 4; continue; }
    if (text.compare(i, 4, "&gt;") == 0) { out += '>'; i += 4; continue; }
    if (text.compare(i, 6, "&quot;") == 0) { out += '"'; i += 6; continue; }
    if (text.compare(i, 6, "&apos;") == 0) { out += '\''; i += 6; continue; }
    if (text.compare(i, 5, "&amp;") == 0) { out += '&'; i += 5; continue; }
    if (text.compare(i, 2, "&#") == 0) {
      size_t end = 0;
      char32_t cp = 0;
      if (read_reference(text, i + 2, end, cp)) {
        append_utf8(out, cp);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string xml_attribute(const std::string& tag_text, const std::string& name) {
  const std::string key = name + "=\"";
  size_t pos = tag_text.find(key);
  if (pos == std::string::npos) return {};
  size_t start = pos + key.size();
  size_t end = tag_text.find('"', start);
  if (end == std::string::npos) return {};
  return tag_text.substr(start, end - start);
}

std::string xml_element_text(const std::string& text, const std::string& name) {
  const std::string open = "<" + name;
  size_t pos = 0;
  while (true) {
    pos = text.find(open, pos);
    if (pos == std::string::npos) return {};
    size_t after = pos + open.size();
    if (after < text.size() && ends_tag_name(text[after])) break;
    pos = after;
  }
  size_t gt = text.find('>', pos + open.size());
  if (gt == std::string::npos) return {};
  if (text[gt - 1] == '/') return {};
  const std::string close = "</" + name + ">";
  size_t end = text.find(close, gt + 1);
  if (end == std::string::npos) return {};
  return text.substr(gt + 1, end - gt - 1);
}

std::map<std::string, std::string> soap_argument_values(const std::string& body, const SoapArgumentRules& rules) {
  // Every close tag is found in one pass first: searching the rest of the body for each
  // unclosed element would cost the square of a hostile body's length.
  std::unordered_map<std::string_view, std::vector<size_t>> closes;
  for (size_t at = body.find("</"); at != std::string::npos; at = body.find("</", at + 2)) {
    size_t name_end = at + 2;
    while (name_end < body.size() && is_name_byte(body[name_end])) ++name_end;
    if (name_end == at + 2 || name_end >= body.size() || body[name_end] != '>') continue;
    closes[std::string_view(body).substr(at + 2, name_end - at - 2)].push_back(at);
  }
  std::unordered_map<std::string_view, size_t> next_close;  // per name: the first not yet passed
  std::map<std::string, std::string> args;
  size_t pos = 0;
  while (true) {
    size_t lt = body.find('<', pos);
    if (lt == std::string::npos) break;
    size_t name_end = lt + 1;
    while (name_end < body.size() && is_name_byte(body[name_end])) ++name_end;
    const bool spaced = name_end < body.size() && rules.attributes && is_tag_space(body[name_end]);
    if (name_end == lt + 1 || name_end >= body.size() || (body[name_end] != '>' && !spaced)) {
      pos = lt + 1;
      continue;
    }
    const std::string_view name = std::string_view(body).substr(lt + 1, name_end - lt - 1);
    // Each search for a '>' starts past the last one found, so these add up to one pass.
    const size_t gt = spaced ? body.find('>', name_end) : name_end;
    if (gt == std::string::npos) break;
    if (spaced && body[gt - 1] == '/') {
      args[std::string(name)].clear();
      pos = gt + 1;
      continue;
    }
    // A body in default-namespace form wraps the arguments in an unprefixed action
    // element; taken as a value it would hide every argument.
    if (!rules.wrapper.empty() && name == rules.wrapper) {
      pos = gt + 1;
      continue;
    }
    // Opening tags are met in order, so each name's cursor only moves forward.
    auto found = closes.find(name);
    size_t end = std::string::npos;
    if (found != closes.end()) {
      size_t& i = next_close[name];
      const std::vector<size_t>& at = found->second;
      while (i < at.size() && at[i] < gt + 1) ++i;
      if (i < at.size()) end = at[i];
    }
    if (end == std::string::npos) {
      pos = gt + 1;
      continue;
    }
    args[std::string(name)] = xml_unescape(body.substr(gt + 1, end - gt - 1));
    pos = end + name.size() + 3;
  }
  return args;
}

std::map<std::string, std::string> parse_soap_args(const std::string& body) {
  return soap_argument_values(body, SoapArgumentRules{});
}
