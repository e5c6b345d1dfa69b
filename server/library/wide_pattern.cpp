/*
 * Lets std::wregex work on UTF-16 text by copying the units into wchar_t and sub-matches back.
 */
#include "server/library/wide_pattern.h"

namespace library {

std::wstring widen_units(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string narrow_units(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) out += static_cast<char16_t>(c);
  return out;
}

bool match_whole(const std::wregex& pattern, const std::u16string& text, std::wsmatch& match,
                 std::wstring& storage) {
  // The match holds iterators into storage, so the caller must keep storage alive and unchanged
  // until the last group_text call.
  storage = widen_units(text);
  return std::regex_match(storage, match, pattern);
}

std::u16string group_text(const std::wsmatch& match, size_t group) {
  if (group >= match.size() || !match[group].matched) return {};
  return narrow_units(match[group].str());
}

}  // namespace library
