/*
 * Turns the raw text of an ini file into names and values, and cleans values for writing back.
 * parse_ini_line trims and classifies one line; the value parsers then read its text without ever
 * reporting an error. The functions keep no state, so calls may come in any order.
 */
#include "shared/ini/ini_text.h"

#include <limits>

bool parse_ini_bool(const std::string& text) {
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

static bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim_whitespace(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_trim_char(text[b])) ++b;
  while (e > b && is_trim_char(text[e - 1])) --e;
  return text.substr(b, e - b);
}

int32_t parse_lenient_int(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Capped at 2147483648, one above the largest int32, so that "-2147483648" survives the
    // negation below; a positive value loses that extra one afterwards. The cap also keeps v * 10
    // far inside 64 bits however many digits follow.
    if (v > std::numeric_limits<int32_t>::max() + int64_t{1}) v = std::numeric_limits<int32_t>::max() + int64_t{1};
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::string ini_single_line(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

IniLine parse_ini_line(const std::string& raw, std::string& name, std::string& value) {
  std::string line = trim_whitespace(raw);
  if (line.empty() || line[0] == '#' || line[0] == ';') return IniLine::Other;
  if (line[0] == '[') {
    auto close = line.find(']', 1);
    name = trim_whitespace(close == std::string::npos ? line.substr(1) : line.substr(1, close - 1));
    return IniLine::Section;
  }
  // Split at the first '=', so "a=b=c" gives the value "b=c". A # after the value stays part of
  // it.
  auto eq = line.find('=');
  if (eq == std::string::npos) return IniLine::Other;
  name = trim_whitespace(line.substr(0, eq));
  value = trim_whitespace(line.substr(eq + 1));
  return IniLine::Entry;
}
