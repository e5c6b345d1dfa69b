#pragma once
#include <regex>
#include <string>

namespace library {

// The library's patterns run on UTF-16 text; std::regex has no char16_t traits, so the
// code units are widened one for one into wchar_t and back.
std::wstring widen_units(const std::u16string& text);
std::u16string narrow_units(const std::wstring& text);
// Whole-text match of a compiled pattern.
bool match_whole(const std::wregex& pattern, const std::u16string& text, std::wsmatch& match,
                 std::wstring& storage);
// A sub-match as UTF-16.
std::u16string group_text(const std::wsmatch& match, size_t group);

}  // namespace library
