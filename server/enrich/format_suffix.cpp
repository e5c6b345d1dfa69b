#include "server/enrich/format_suffix.h"

#include <regex>

#include "server/library/text_convert.h"

namespace {

constexpr int kMaxRemovals = 6;

const std::regex& suffix_pattern() {
  static const std::regex re(
      R"(^(.*?)[\s\-_\(\[,]+(dsd\s*(64|128|256|512|1024|2x|4x|8x)?|\d{2}\s*[-/]\s*\d{2,3}([.,]\d)?(\s*k(hz)?)?|\d{2}\s*-?\s*bits?|hi-?\s*res|wav|flac)[\s\)\]]*$)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace

std::u16string strip_format_suffix(const std::u16string& title) {
  // std::regex has no char16_t traits: match the UTF-8 form, whose pattern characters are
  // all ASCII, and cut the wide title at the same character count.
  std::string text = wide_to_utf8(title);
  for (int i = 0; i < kMaxRemovals; ++i) {
    std::smatch m;
    if (!std::regex_match(text, m, suffix_pattern()) || m[1].length() == 0) break;
    text = m[1].str();
  }
  return utf8_to_wide(text);
}
