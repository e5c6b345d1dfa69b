/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and lower-cases UTF-16 one unit
 * at a time. A bad byte or a lone surrogate costs one U+FFFD and the loop goes on, so neither
 * direction reports an error.
 */
#include "server/library/text_convert.h"

#include <unicode/uchar.h>

#include "shared/text/utf8.h"

namespace {
constexpr char16_t kReplacement = 0xFFFD;

// Code points from 0x10000 up become two units. U+1F600 leaves 0xF600 after the subtraction; its
// upper bits give 0xD83D and its low ten bits 0xDE00.
void append_code_point(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::u16string utf8_to_wide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = decode_utf8(text, i, cp);
    // Stepping over a single byte keeps the loop moving and lets decoding pick up again at the
    // next valid character.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      append_code_point(out, cp);
      i += n;
    }
  }
  return out;
}

std::string wide_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half was used up together with the high one; without this step it would be written
      // again as U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

char16_t lower_code_unit(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;  // halves of a pair stay as they are
  UChar32 l = u_tolower(c);
  // One unit in, one unit out: mappings that leave the basic plane are not taken.
  return (l >= 0 && l < 0x10000 && !(l >= 0xD800 && l <= 0xDFFF)) ? static_cast<char16_t>(l) : c;
}

std::u16string& lower_case_wide(std::u16string& text) {
  for (auto& c : text) c = lower_code_unit(c);
  return text;
}

std::u16string to_lower_wide(const std::string& text) {
  std::u16string w = utf8_to_wide(text);
  return lower_case_wide(w);
}
