#include "server/upnp/didl_text.h"

#include <array>
#include <charconv>

#include "shared/xml/xml_text.h"

namespace {

// 0 for a byte copied as it is, else its entity's place in the table below; a byte XML
// forbids becomes nothing, as in xml_escape.
constexpr std::array<uint8_t, 256> kEntityOf = [] {
  std::array<uint8_t, 256> t{};
  t['&'] = 1;
  t['<'] = 2;
  t['>'] = 3;
  t['"'] = 4;
  for (int c = 0; c < 0x20; ++c)
    if (xml_forbidden_byte(static_cast<char>(c))) t[c] = 5;
  return t;
}();
constexpr std::string_view kTwice[] = {{}, "&amp;amp;", "&amp;lt;", "&amp;gt;", "&amp;quot;", {}};

}  // namespace

void DidlText::text(std::string_view value) {
  if (!escaped_) {
    xml_escape_append(out_, value);
    return;
  }
  // Most values hold no markup at all: they go in whole, or in runs between entities.
  size_t run = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const uint8_t e = kEntityOf[static_cast<unsigned char>(value[i])];
    if (e == 0) continue;
    out_.append(value.data() + run, i - run);
    out_.append(kTwice[e]);
    run = i + 1;
  }
  out_.append(value.data() + run, value.size() - run);
}

void DidlText::number(uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void DidlText::hex16(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[16];
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 15];
  out_.append(text, sizeof text);
}

void DidlText::didl(std::string_view plain) {
  if (escaped_)
    xml_escape_append(out_, plain);
  else
    out_.append(plain);
}
